// The HTTP server, router and client against each other in one process, over TCP and a UNIX
// socket: routing answers, kept-alive connections, reconnection after the server went away,
// and bodies streamed from and to files.
#include "async/free_heap.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/router.h"
#include "support/loop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace cedar::net {
namespace {

using testing::run;

class HttpTest : public ::testing::Test {
protected:
    HttpTest() {
        router_.add("GET", "/items/{id}", [](ServerRequest& request) -> asio::awaitable<ServerResponse> {
            co_return ServerResponse::text(200, request.param("id") + "|" + request.query("q").value_or("-"));
        });
        router_.add("PUT", "/items/{id}", [](ServerRequest& request) -> asio::awaitable<ServerResponse> {
            // Counts and checksums the body chunk by chunk, holding none of it.
            std::uint64_t size = 0, sum = 0;
            std::function<void(std::string_view)> sink = [&](std::string_view chunk) {
                size += chunk.size();
                for (unsigned char c : chunk) {
                    sum = sum * 31 + c;
                }
            };
            co_await request.read_body_chunks(sink);
            co_return ServerResponse::text(201, fmt::format("{} {}", size, sum));
        });
        router_.add("DELETE", "/items/{id}", [](ServerRequest&) -> asio::awaitable<ServerResponse> {
            co_return ServerResponse::text(200, "gone");
        });
        router_.add("GET", "/file", [this](ServerRequest&) -> asio::awaitable<ServerResponse> {
            ServerResponse response;
            response.file = FileBody{file_};
            co_return response;
        });
        // Shrinks the file before it reads the body, which may be that very file still being sent.
        router_.add("PUT", "/shrink", [this](ServerRequest& request) -> asio::awaitable<ServerResponse> {
            std::filesystem::resize_file(file_, shrunk_size);
            co_await request.read_body_chunks([](std::string_view) {});
            co_return ServerResponse::text(200, "read");
        });
        router_.add("POST", "/echo", [](ServerRequest& request) -> asio::awaitable<ServerResponse> {
            co_return ServerResponse::text(200, co_await request.read_body(1024));
        });
        file_ = std::filesystem::temp_directory_path() / fmt::format("cedar-net-test-{}", ::getpid());
    }
    ~HttpTest() override {
        if (server_) {
            run(io_, server_->stop());
        }
        std::filesystem::remove(file_);
        std::filesystem::remove(file_.string() + ".copy");
    }

    Endpoint start_server(Endpoint where = Endpoint::tcp("127.0.0.1", 0)) {
        server_ = std::make_unique<HttpServer>(io_.get_executor(), router_.handler());
        endpoint_ = server_->listen(where);
        return endpoint_;
    }

    void write_file(std::size_t size) {
        std::ofstream out(file_, std::ios::binary);
        std::string block(64 * 1024, '\0');
        for (std::size_t written = 0; written < size; written += block.size()) {
            for (std::size_t i = 0; i < block.size(); ++i) {
                // The pattern repeats every 251 bytes, which does not divide the block size, so
                // neighbouring blocks differ: the first starts with 0, the second with 65536 * 7 %
                // 251 = 175. A lost or swapped block therefore changes the content.
                block[i] = static_cast<char>((written + i) * 7 % 251);
            }
            // The last block is cut to what remains: a size of 100000 is written as 65536 and then
            // 34464 bytes.
            out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
        }
    }

    // A file with far more than the socket buffers of a connection hold, so that its sender
    // is still at work when the other end goes away or the file shrinks.
    static constexpr std::uintmax_t large_size = 64 << 20;
    static constexpr std::uintmax_t shrunk_size = 1 << 20;
    void write_large_sparse_file() {
        std::ofstream(file_, std::ios::binary).close();
        std::filesystem::resize_file(file_, large_size);
    }

    asio::io_context io_;
    Router router_;
    std::unique_ptr<HttpServer> server_;
    Endpoint endpoint_;
    std::filesystem::path file_;
};

TEST_F(HttpTest, router_matches_one_decoded_segment_and_answers_404_and_405) {
    HttpClient client(io_.get_executor(), start_server());
    struct Case {
        std::string method, target;
        unsigned status;
        std::string body_prefix;
        std::optional<std::string> allow;
    };
    std::vector<Case> cases{
        {"GET", "/items/a%20b%2Fc?q=x%26y", 200, "a b/c|x&y", {}},
        {"GET", "/items/", 404, "Sorry", {}},
        {"GET", "/items/a/b", 404, "Sorry", {}},
        {"GET", "/nothing", 404, "Sorry", {}},
        {"POST", "/items/a", 405, "The method", "DELETE, GET, PUT"},
        {"DELETE", "/items/7", 200, "gone", {}},
    };
    for (const auto& c : cases) {
        auto response = run(io_, client.request({c.method, c.target, {}, {}}));
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
        EXPECT_TRUE(response.body.starts_with(c.body_prefix)) << c.target << ": " << response.body;
        EXPECT_EQ(find_header(response.headers, "Allow"), c.allow) << c.target;
    }
    // Every request, answered or refused, went over the one kept-alive connection.
    EXPECT_EQ(client.connections_opened(), 1u);
    // Also once the idle connection gave up its buffer with the free heap.
    async::return_free_heap();
    EXPECT_EQ(run(io_, client.request({"GET", "/items/z", {}, {}})).body, "z|-");
    EXPECT_EQ(client.connections_opened(), 1u);
}

TEST_F(HttpTest, client_reconnects_after_the_server_closed_its_connection) {
    auto bound = start_server();
    HttpClient client(io_.get_executor(), bound);
    EXPECT_EQ(run(io_, client.request({"GET", "/items/1", {}, {}})).body, "1|-");
    run(io_, server_->stop());
    server_.reset();

    // A new server on the same port; the client's idle connection is dead by now.
    start_server(bound);
    EXPECT_EQ(run(io_, client.request({"GET", "/items/2", {}, {}})).body, "2|-");
    EXPECT_EQ(client.connections_opened(), 2u);
    EXPECT_EQ(run(io_, client.request({"GET", "/items/3", {}, {}})).body, "3|-");
    EXPECT_EQ(client.connections_opened(), 2u);
}

// A server that answers the first request of each connection and then dies under the second
// one: it reads that request whole and closes without a word, as a killed process would.
TEST_F(HttpTest, a_kept_alive_connection_that_dies_under_a_request_is_tried_again_only_for_reads) {
    asio::io_context server_io;
    asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
    std::vector<std::string> seen;  // request lines, in order; read after the thread is joined
    std::thread server([&] {
        for (int connection = 0; connection < 2; ++connection) {
            auto socket = acceptor.accept();
            for (int request = 0; request < 2; ++request) {
                std::string head;
                boost::system::error_code closed;
                asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", closed);
                if (closed) break;
                seen.push_back(head.substr(0, head.find("\r\n")));
                if (request == 0) {
                    asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")));
                }
            }
        }
    });
    {
        HttpClient client(io_.get_executor(), Endpoint::tcp("127.0.0.1", acceptor.local_endpoint().port()));
        EXPECT_EQ(run(io_, client.request({"GET", "/a", {}, {}})).body, "ok");
        // Dies under the read on the kept-alive connection, is asked again on a new one.
        std::string second;
        EXPECT_NO_THROW(second = run(io_, client.request({"GET", "/b", {}, {}})).body);
        EXPECT_EQ(second, "ok");
        EXPECT_EQ(client.connections_opened(), 2u);
        // A request that may change something is not sent twice: its failure is the caller's.
        EXPECT_THROW(run(io_, client.request({"DELETE", "/c", {}, {}})), boost::system::system_error);
    }  // the client's connections close, so the server ends whatever happened
    server.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"GET /a HTTP/1.1", "GET /b HTTP/1.1", "GET /b HTTP/1.1",
                                              "DELETE /c HTTP/1.1"}));
}

TEST_F(HttpTest, connection_failures_propagate) {
    auto bound = start_server();
    // Starting and stopping a server yields a port on which nothing listens any more.
    run(io_, server_->stop());
    server_.reset();
    HttpClient client(io_.get_executor(), bound);
    EXPECT_THROW(run(io_, client.request({"GET", "/items/1", {}, {}})), boost::system::system_error);
}

TEST_F(HttpTest, bodies_stream_from_a_file_and_into_a_sink) {
    // Several chunks plus an uneven remainder.
    constexpr std::size_t size = 3 * stream_chunk_size + 12345;
    write_file(size);
    HttpClient client(io_.get_executor(), start_server());

    auto upload = run(io_, client.request({"PUT", "/items/f", {}, FileBody{file_}}));
    // Recomputed from the file with the PUT handler's formula, so equal sums mean the bytes
    // arrived complete and in order.
    std::uint64_t sum = 0;
    {
        std::ifstream in(file_, std::ios::binary);
        for (char c; in.get(c);) {
            sum = sum * 31 + static_cast<unsigned char>(c);
        }
    }
    EXPECT_EQ(upload.status, 201u);
    EXPECT_EQ(upload.body, fmt::format("{} {}", size, sum));

    std::ofstream copy(file_.string() + ".copy", std::ios::binary);
    std::size_t chunks = 0;
    // The coroutine reaches its captures through the lambda object, a temporary that lasts until
    // this full expression ends, so `run` has to complete it here.
    auto status = run(io_, [&]() -> asio::awaitable<unsigned> {
        ClientRequest request{"GET", "/file", {}, {}};
        auto response = co_await client.open(std::move(request));
        std::function<void(std::string_view)> sink = [&](std::string_view chunk) {
            ++chunks;
            copy.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        };
        co_await response.read_chunks(sink);
        co_return response.status();
    }());
    EXPECT_EQ(status, 200u);
    // Flushes the buffered tail, without which the size and content checks could see a short file.
    copy.close();
    EXPECT_GT(chunks, 1u);
    EXPECT_EQ(std::filesystem::file_size(file_.string() + ".copy"), size);
    std::ifstream a(file_, std::ios::binary), b(file_.string() + ".copy", std::ios::binary);
    // This form of `std::equal` stops at the end of `a`; a longer copy is caught only by the size
    // check above.
    EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b)));
    // The connection went back to the client once the body was read.
    EXPECT_EQ(run(io_, client.request({"POST", "/echo", {}, std::string("hi")})).body, "hi");
    EXPECT_EQ(client.connections_opened(), 1u);
}

TEST_F(HttpTest, an_unread_response_closes_its_connection_and_busy_clients_open_another) {
    write_file(2 * stream_chunk_size);
    HttpClient client(io_.get_executor(), start_server());
    run(io_, [&]() -> asio::awaitable<void> {
        ClientRequest first_request{"GET", "/file", {}, {}};
        auto first = co_await client.open(std::move(first_request));
        // While the first body is unread its connection is busy, so this one needs its own.
        ClientRequest second_request{"GET", "/items/x", {}, {}};
        auto second = co_await client.request(std::move(second_request));
        EXPECT_EQ(second.body, "x|-");
        EXPECT_EQ(client.connections_opened(), 2u);
        EXPECT_EQ(server_->connection_count(), 2u);
    }());
    // The unread response is gone: the server sees its connection closed, well before the
    // minute after which it would close an idle one itself.
    EXPECT_TRUE(testing::until(io_, [&] { return server_->connection_count() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(run(io_, client.request({"GET", "/items/y", {}, {}})).body, "y|-");
    EXPECT_EQ(client.connections_opened(), 2u);
}

TEST_F(HttpTest, a_file_answer_cut_short_ends_only_its_own_connection) {
    struct Case {
        const char* what;
        bool shrink;  // else the reader goes away
    };
    HttpClient client(io_.get_executor(), start_server());
    for (const auto& c : {Case{"the reader closed", false}, Case{"the file shrank", true}}) {
        write_large_sparse_file();
        auto received = run(io_, [&]() -> asio::awaitable<std::uint64_t> {
            ClientRequest request{"GET", "/file", {}, {}};
            auto response = co_await client.open(std::move(request));
            std::vector<char> chunk(1 << 20);
            std::uint64_t total = co_await response.read_some(chunk.data(), chunk.size());
            if (!c.shrink) {
                co_return total;  // dropping the response unread closes its connection
            }
            std::filesystem::resize_file(file_, shrunk_size);
            try {
                while (auto n = co_await response.read_some(chunk.data(), chunk.size())) {
                    total += n;
                }
            } catch (const boost::system::system_error&) {
                co_return total;
            }
            ADD_FAILURE() << "a body cut short was taken for a whole one";
            co_return total;
        }());
        EXPECT_LT(received, large_size) << c.what;
        // The server gave up the connection instead of waiting on it, and serves others.
        EXPECT_TRUE(testing::until(io_, [&] { return server_->connection_count() == 0; }, std::chrono::seconds(30)))
            << c.what;
        EXPECT_EQ(run(io_, client.request({"GET", "/items/z", {}, {}})).body, "z|-") << c.what;
    }
    // A reader that asked and left at once: the answer meets a closed socket, which must not
    // end the process with SIGPIPE.
    client.close_idle();
    {
        asio::ip::tcp::socket gone(io_);
        gone.connect({asio::ip::make_address("127.0.0.1"), endpoint_.port});
        asio::write(gone, asio::buffer(std::string("GET /file HTTP/1.1\r\nHost: x\r\n\r\n")));
        gone.close();
    }
    EXPECT_TRUE(testing::until(io_, [&] { return server_->connection_count() == 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(run(io_, client.request({"GET", "/items/y", {}, {}})).body, "y|-");
}

TEST_F(HttpTest, an_upload_from_a_file_that_shrinks_fails_and_names_why) {
    write_large_sparse_file();
    HttpClient client(io_.get_executor(), start_server());
    std::string failure;
    try {
        run(io_, client.request({"PUT", "/shrink", {}, FileBody{file_}}));
    } catch (const std::runtime_error& error) {
        failure = error.what();
    }
    EXPECT_EQ(failure, "request body file ended early");
    EXPECT_TRUE(testing::until(io_, [&] { return server_->connection_count() == 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(run(io_, client.request({"GET", "/items/w", {}, {}})).body, "w|-");
}

TEST_F(HttpTest, serves_and_connects_over_a_unix_socket) {
    auto path = std::filesystem::temp_directory_path() / fmt::format("cedar-net-{}.sock", ::getpid());
    // Binding fails if a socket file from an earlier run still exists at the path.
    std::filesystem::remove(path);
    HttpClient client(io_.get_executor(), start_server(Endpoint::unix_socket(path.string())));
    auto response = run(io_, client.request({"POST", "/echo", {}, std::string("over unix")}));
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, "over unix");
    // 2000 bytes exceed the 1024 that the echo route reads.
    EXPECT_EQ(run(io_, client.request({"POST", "/echo", {}, std::string(2000, 'x')})).status, 413u);
    run(io_, server_->stop());
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace cedar::net
