// The wormhole client: a Session driven over a WebSocket by two coroutines in the creator's
// task group, a reader that hands every frame to the session and a talker that connects, sends
// what the session produces and finally closes the connection. Both hold the shared
// Connection, which therefore lives until the connection is closed even when the application
// already let go of its handle.
#include "async/cancelled.h"
#include "async/wakeup.h"
#include "net/websocket.h"
#include "wormhole/wormhole.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace cedar::wormhole {

namespace {

using nlohmann::json;

std::string describe_fault(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown exception";
    }
}

net::WebSocketOptions websocket_options(const WormholeOptions& options) {
    net::WebSocketOptions ws;
    ws.handshake_timeout = options.connect_timeout;
    ws.close_timeout = options.close_timeout;
    return ws;
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(async::TaskGroup& tasks, WormholeOptions options)
        : ex_(tasks.executor()),
          tasks_(tasks),
          options_(std::move(options)),
          session_(options_.appid, to_hex(options_.random(5)), options_.versions, options_.random),
          ws_(ex_, websocket_options(options_)),
          changed_(std::make_shared<async::Wakeup>(ex_)) {}

    void start() { tasks_.spawn(run(shared_from_this())); }

    Session& session() { return session_; }
    bool done() const { return done_; }
    bool faulted() const { return fault_ != nullptr; }

    // Every change of the session goes through here, so that waiters and the talker look again.
    void changed() {
        std::exchange(changed_, std::make_shared<async::Wakeup>(ex_))->wake();
    }

    void request_close() {
        session_.close();
        if (!connected_) {
            // Nothing was said yet; dropping the attempt is the whole close.
            ws_.abort();
        }
        changed();
    }

    // Waits until `ready()` holds; fails once the wormhole ended without it.
    template <class Ready>
    asio::awaitable<void> wait_until(Ready ready) {
        for (;;) {
            if (ready()) {
                co_return;
            }
            if (fault_) {
                std::rethrow_exception(fault_);
            }
            if (auto reason = session_.end_reason()) {
                std::rethrow_exception(reason);
            }
            co_await wait_for_change();
        }
    }

    asio::awaitable<void> wait_until_done() {
        while (!done_) {
            co_await wait_for_change();
        }
    }

private:
    asio::awaitable<void> wait_for_change() {
        auto wakeup = changed_;
        co_await wakeup->wait();
    }

    // A coroutine of ours ended with an exception nobody expected: a bug, not a mailbox
    // problem. The waits fail with it as it is, and the connection ends so that close() ends.
    void fault(std::exception_ptr error) {
        if (!fault_) {
            fault_ = error;
        }
        session_.connection_lost(fmt::format("The wormhole client failed: {}", describe_fault(error)));
        ws_.abort();
        changed();
    }

    // The owner's group was stopped: the connection is dropped, and the waits fail with the
    // cancellation.
    void cancelled() {
        if (!fault_) {
            fault_ = std::make_exception_ptr(async::Cancelled());
        }
        ws_.abort();
        changed();
    }

    // A coroutine of ours ended with `error`: a cancellation is the owner's stop, anything
    // else a fault.
    void ended_with(std::exception_ptr error) {
        if (async::is_cancellation(error)) {
            cancelled();
        } else {
            fault(std::move(error));
        }
    }

    std::string describe(const net::WebSocketError& e, bool connecting) const {
        const auto& url = options_.relay_url;
        using Kind = net::WebSocketError::Kind;
        switch (e.kind()) {
            case Kind::invalid_url:
                return fmt::format("Invalid mailbox server URL '{}': {}", url, e.detail());
            case Kind::dropped:
                return fmt::format("The connection to the mailbox server at {} was dropped", url);
            case Kind::timed_out:
                return connecting ? fmt::format("Cannot reach the mailbox server at {}: no answer in time", url)
                                  : fmt::format("The mailbox server at {} stopped answering", url);
            case Kind::unreachable:
                return fmt::format("Cannot reach the mailbox server at {}: {}", url, e.detail());
            case Kind::refused:
                return fmt::format("No WebSocket handshake with the mailbox server at {}: {}", url, e.detail());
            default:
                return fmt::format("Lost the connection to the mailbox server at {}: {}", url, e.detail());
        }
    }

    static asio::awaitable<void> run(std::shared_ptr<Connection> self) {
        std::exception_ptr error;
        try {
            co_await self->talk();
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            self->ended_with(error);
            // The WebSocket's own coroutines must end before the connection may go; a stop
            // that cancelled this coroutine must not cancel that wait too.
            co_await asio::this_coro::reset_cancellation_state();
            co_await self->ws_.stop();
        }
        self->done_ = true;
        self->changed();
    }

    static asio::awaitable<void> read(std::shared_ptr<Connection> self) {
        try {
            co_await self->read_frames();
        } catch (...) {
            self->ended_with(std::current_exception());
        }
    }

    asio::awaitable<void> talk() {
        std::optional<std::string> unreachable;
        try {
            co_await ws_.connect(options_.relay_url);
        } catch (const net::WebSocketError& e) {
            unreachable = describe(e, /*connecting=*/true);
        }
        if (unreachable) {
            session_.connection_lost(*unreachable);
            co_await ws_.stop();
            co_return;
        }
        connected_ = true;
        auto reader = tasks_.spawn(read(shared_from_this()));
        {
            using namespace asio::experimental::awaitable_operators;
            co_await (exchange() || close_deadline());
        }
        co_await ws_.stop();
        try {
            co_await reader.wait();
        } catch (...) {
            // Its end already reached the session.
        }
    }

    // Sends what the session produces until it is finished, then the close frame.
    asio::awaitable<void> exchange() {
        while (!session_.finished()) {
            try {
                while (session_.has_outbound()) {
                    ws_.send(session_.take_outbound());
                }
            } catch (const net::WebSocketError& e) {
                session_.connection_lost(describe(e, /*connecting=*/false));
                changed();
                break;
            }
            if (session_.finished()) {
                break;
            }
            co_await wait_for_change();
        }
        try {
            co_await ws_.close();
        } catch (...) {
            auto error = std::current_exception();
            if (async::is_cancellation(error)) {
                throw;
            }
            fault(error);
        }
    }

    // Completes when the server has not finished the close sequence within the close timeout
    // of its start, after giving up on the connection; the exchange ending first cancels it.
    asio::awaitable<void> close_deadline() {
        while (!session_.closing()) {
            co_await wait_for_change();
        }
        asio::steady_timer timer(ex_);
        timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(options_.close_timeout)));
        co_await timer.async_wait(asio::use_awaitable);
        ws_.abort();
    }

    asio::awaitable<void> read_frames() {
        for (;;) {
            std::optional<std::string> frame;
            try {
                frame = co_await ws_.receive();
            } catch (const net::WebSocketError& e) {
                session_.connection_lost(describe(e, /*connecting=*/false));
                changed();
                co_return;
            }
            if (!frame) {
                session_.connection_lost(
                    fmt::format("The mailbox server at {} closed the connection", options_.relay_url));
                changed();
                co_return;
            }
            session_.receive(*frame);
            changed();
        }
    }

    async::Executor ex_;
    // The creator's group; it outlives the coroutines it runs, which hold this connection.
    async::TaskGroup& tasks_;
    WormholeOptions options_;
    Session session_;
    net::WebSocket ws_;
    bool connected_ = false;
    bool done_ = false;
    std::exception_ptr fault_;
    std::shared_ptr<async::Wakeup> changed_;
};

class MailboxWormhole final : public Wormhole {
public:
    MailboxWormhole(async::TaskGroup& tasks, WormholeOptions options)
        : connection_(std::make_shared<Connection>(tasks, std::move(options))) {
        connection_->start();
    }

    ~MailboxWormhole() override { connection_->request_close(); }

    asio::awaitable<json> get_welcome() override {
        auto c = connection_;
        co_await c->wait_until([&] { return c->session().welcome().has_value(); });
        co_return *c->session().welcome();
    }

    void allocate_code(std::size_t words) override {
        connection_->session().allocate_code(words);
        connection_->changed();
    }

    void set_code(const std::string& code) override {
        connection_->session().set_code(code);
        connection_->changed();
    }

    asio::awaitable<std::string> get_code() override {
        auto c = connection_;
        co_await c->wait_until([&] { return c->session().code().has_value(); });
        co_return *c->session().code();
    }

    asio::awaitable<json> get_versions() override {
        auto c = connection_;
        co_await c->wait_until([&] { return c->session().peer_versions().has_value(); });
        co_return *c->session().peer_versions();
    }

    asio::awaitable<std::string> get_verifier() override {
        auto c = connection_;
        co_await c->wait_until([&] { return c->session().verifier().has_value(); });
        co_return to_hex(*c->session().verifier());
    }

    void send_message(std::string message) override {
        connection_->session().send_message(std::move(message));
        connection_->changed();
    }

    asio::awaitable<std::string> get_message() override {
        auto c = connection_;
        std::optional<std::string> message;
        co_await c->wait_until([&] {
            message = c->session().take_message();
            return message.has_value();
        });
        co_return std::move(*message);
    }

    asio::awaitable<Mood> close() override {
        auto c = connection_;
        c->request_close();
        co_await c->wait_until_done();
        if (c->faulted()) {
            co_return Mood::errory;
        }
        co_return c->session().mood().value_or(Mood::lonely);
    }

private:
    std::shared_ptr<Connection> connection_;
};

}  // namespace

std::shared_ptr<Wormhole> create_wormhole(async::TaskGroup& tasks, WormholeOptions options) {
    return std::make_shared<MailboxWormhole>(tasks, std::move(options));
}

}  // namespace cedar::wormhole
