// The wormhole client: a Session driven over a WebSocket by two coroutines in the
// connection's task group, a reader that hands every frame to the session and a talker that
// connects, sends what the session produces and finally closes the connection. The talker
// holds the shared Connection, which therefore lives until the connection is closed even when
// the application already let go of its handle.
#include "async/task_group.h"
#include "async/wakeup.h"
#include "net/websocket.h"
#include "wormhole/wormhole.h"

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
    Connection(async::Executor ex, WormholeOptions options)
        : ex_(ex),
          options_(std::move(options)),
          session_(options_.appid, to_hex(options_.random(5)), options_.versions, options_.random),
          ws_(ex, websocket_options(options_)),
          close_deadline_(ex),
          changed_(std::make_shared<async::Wakeup>(ex)),
          tasks_(ex, [this](std::exception_ptr error) { fault(std::move(error)); }, "wormhole") {}

    ~Connection() { close_deadline_.cancel(); }

    void start() { tasks_.spawn(run(shared_from_this())); }

    Session& session() { return session_; }
    bool done() const { return done_; }
    bool faulted() const { return fault_ != nullptr; }

    // Every change of the session goes through here, so that waiters and the talker look again.
    void changed() {
        if (session_.closing()) {
            arm_close_deadline();
        }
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

    void arm_close_deadline() {
        if (close_deadline_armed_ || done_) {
            return;
        }
        close_deadline_armed_ = true;
        close_deadline_.expires_after(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(options_.close_timeout)));
        close_deadline_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (!ec && self && !self->done_) {
                // The server did not finish the close sequence in time; give up on it.
                self->ws_.abort();
            }
        });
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
        co_await self->talk();
        self->done_ = true;
        self->close_deadline_.cancel();
        self->changed();
        // This coroutine may hold the last reference, and the task group it belongs to must
        // outlive its completion: let go of the connection on a later turn.
        auto ex = self->ex_;
        asio::post(ex, [self = std::move(self)] {});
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
        auto reader = tasks_.spawn(read_frames());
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
        // Sends what is still queued, then the close frame.
        co_await ws_.close();
        co_await ws_.stop();
        try {
            co_await reader.wait();
        } catch (...) {
            // A failure of the reader already reached fault().
        }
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
    WormholeOptions options_;
    Session session_;
    net::WebSocket ws_;
    asio::steady_timer close_deadline_;
    bool close_deadline_armed_ = false;
    bool connected_ = false;
    bool done_ = false;
    std::exception_ptr fault_;
    std::shared_ptr<async::Wakeup> changed_;
    // Last: its failure handler uses the members above, and it is destroyed first.
    async::TaskGroup tasks_;
};

class MailboxWormhole final : public Wormhole {
public:
    MailboxWormhole(async::Executor ex, WormholeOptions options)
        : connection_(std::make_shared<Connection>(std::move(ex), std::move(options))) {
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

std::shared_ptr<Wormhole> create_wormhole(async::Executor ex, WormholeOptions options) {
    return std::make_shared<MailboxWormhole>(std::move(ex), std::move(options));
}

}  // namespace cedar::wormhole
