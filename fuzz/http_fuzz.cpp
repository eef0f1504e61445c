// libFuzzer target for the HTTP server's request reading: every input is sent as the whole of
// what a client writes on one connection (then it closes its sending side) to a real
// net::HttpServer listening on a UNIX socket. Whatever the bytes, the server must not crash,
// and everything it answers must be a well-formed status line with 100 (Continue), the
// handler's 200, or a 4xx: never a 5xx, since the handler below fails only with the request's
// own faults. The server distinguishes trusted connections (a request with an "X-Trust" header
// vouches for its connection), so both the kept-alive and the closed-after-answer paths run.
//
// Build and run with fuzz/run.sh http (see there for longer runs).
#include "async/task_group.h"
#include "net/endpoint.h"
#include "net/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace cedar;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "http fuzz: %s\n", what);
        std::abort();
    }
}

asio::awaitable<net::ServerResponse> handle(net::ServerRequest& request) {
    check(!request.method().empty(), "a request without a method reached the handler");
    check(!request.path().empty() && request.path()[0] == '/', "a target that is not origin-form was accepted");
    (void)request.query("t");
    if (request.header("X-Trust")) {
        request.trust_connection();
    }
    auto body = co_await request.read_body(64 * 1024);
    co_return net::ServerResponse::text(200, "ok\n");
}

struct Harness {
    Harness() : server(ioc.get_executor(), handle, limits()), clients(ioc.get_executor()) {
        net::Endpoint wanted;
        wanted.kind = net::Endpoint::Kind::unix_socket;
        wanted.path = "/tmp/cedar-http-fuzz-" + std::to_string(::getpid()) + ".sock";
        ::unlink(wanted.path.c_str());
        endpoint = server.listen(wanted);
        static std::string socket_path = wanted.path;
        std::atexit([] { ::unlink(socket_path.c_str()); });
    }

    static net::ServerLimits limits() {
        net::ServerLimits limits;
        // Guards only: the client always closes its side, so nothing waits for a timer.
        limits.header_timeout = std::chrono::milliseconds(2000);
        limits.body_timeout = std::chrono::milliseconds(2000);
        limits.idle_timeout = std::chrono::milliseconds(2000);
        limits.write_timeout = std::chrono::milliseconds(2000);
        limits.max_untrusted_connections = 1;
        return limits;
    }

    // Sends `request`, closes the sending side and reads the whole answer.
    asio::awaitable<void> exchange(std::string request, std::string& answer) {
        auto socket = co_await net::connect(ioc.get_executor(), endpoint);
        co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
        socket.shutdown(asio::socket_base::shutdown_send);
        char chunk[4096];
        while (true) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            answer.append(chunk, n);
            if (ec) break;
        }
    }

    asio::io_context ioc;
    net::HttpServer server;
    async::TaskGroup clients;
    net::Endpoint endpoint;
};

void check_answer(std::string_view answer) {
    std::size_t at = 0;
    while ((at = answer.find("HTTP/1.1 ", at)) != std::string_view::npos) {
        check(at + 12 <= answer.size(), "a cut-off status line");
        const auto status = answer.substr(at + 9, 3);
        check(status == "100" || status == "200" || status[0] == '4', "an answer other than 100, 200 or 4xx");
        at += 9;
    }
    check(answer.empty() || answer.substr(0, 9) == "HTTP/1.1 ", "an answer that is not HTTP/1.1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* harness = new Harness();  // lives as long as the process
    std::string answer;
    bool done = false;
    auto task = [&]() -> asio::awaitable<void> {
        co_await harness->exchange(std::string(reinterpret_cast<const char*>(data), size), answer);
        done = true;
    };
    harness->clients.spawn(task());
    harness->ioc.restart();
    while (!done && harness->ioc.run_one() > 0) {
    }
    check(done, "the exchange did not finish");
    // Let the server's side of the connection wind down before the next input.
    while (harness->server.connection_count() > 0 && harness->ioc.run_one() > 0) {
    }
    check_answer(answer);
    return 0;
}
