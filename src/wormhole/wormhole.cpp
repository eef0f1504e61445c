// The wormhole client: a Session driven over a WebSocket by two coroutines, a reader that is
// always waiting for the next frame and a writer that sends what the session produces and
// then closes the connection. Both hold the shared Connection, which therefore lives until
// the connection is closed even when the application already let go of its handle.
#include "async/wakeup.h"
#include "wormhole/websocket.h"
#include "wormhole/wormhole.h"

namespace cedar::wormhole {

namespace {

using nlohmann::json;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(async::Executor ex, WormholeOptions options)
        : ex_(ex),
          options_(std::move(options)),
          session_(options_.appid, to_hex(random_bytes(5)), options_.versions),
          ws_(ex),
          close_deadline_(ex),
          changed_(std::make_shared<async::Wakeup>(ex)) {}

    ~Connection() { close_deadline_.cancel(); }

    void start() {
        asio::co_spawn(ex_, run(shared_from_this()), asio::detached);
    }

    Session& session() { return session_; }
    bool done() const { return done_; }

    // Every change of the session goes through here, so that waiters and the writer look again.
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

    static asio::awaitable<void> run(std::shared_ptr<Connection> self) {
        co_await self->talk();
        self->done_ = true;
        self->close_deadline_.cancel();
        self->changed();
    }

    asio::awaitable<void> talk() {
        try {
            co_await ws_.connect(options_.relay_url, options_.connect_timeout);
        } catch (const WormholeError& e) {
            session_.connection_lost(e.what());
            co_return;
        }
        connected_ = true;
        asio::co_spawn(ex_, read_frames(shared_from_this()), asio::detached);
        while (!session_.finished()) {
            while (session_.has_outbound()) {
                try {
                    co_await ws_.write(session_.take_outbound());
                } catch (const WormholeError& e) {
                    session_.connection_lost(e.what());
                    changed();
                    break;
                }
            }
            if (session_.finished()) {
                break;
            }
            co_await wait_for_change();
        }
        try {
            co_await ws_.close();
        } catch (const WormholeError&) {
            // The connection is gone either way; there is nobody left to tell.
        }
        ws_.abort();
    }

    static asio::awaitable<void> read_frames(std::shared_ptr<Connection> self) {
        for (;;) {
            std::optional<std::string> frame;
            try {
                frame = co_await self->ws_.read();
            } catch (const WormholeError& e) {
                self->session_.connection_lost(e.what());
                self->changed();
                co_return;
            }
            if (!frame) {
                self->session_.connection_lost(
                    fmt::format("The mailbox server at {} closed the connection", self->options_.relay_url));
                self->changed();
                co_return;
            }
            self->session_.receive(*frame);
            self->changed();
        }
    }

    async::Executor ex_;
    WormholeOptions options_;
    Session session_;
    WebSocketClient ws_;
    asio::steady_timer close_deadline_;
    bool close_deadline_armed_ = false;
    bool connected_ = false;
    bool done_ = false;
    std::shared_ptr<async::Wakeup> changed_;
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
