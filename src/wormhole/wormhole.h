// A Magic Wormhole connection: two programs that know the same short code meet on a mailbox
// server, agree on a key, and exchange encrypted messages in order.
//
// The operations are those an exchange needs: read the server's welcome, allocate a code (or
// set one received from elsewhere), learn the code, get the peer's offered versions, send and
// receive messages, close. Every wait is a coroutine on the loop and can be cancelled; a
// cancelled wait leaves the wormhole usable. Failures are WormholeError. Waits that started
// before the wormhole failed or was closed fail with that failure (or with "The wormhole is
// closed"); messages that had already arrived are still handed out first.
//
// A fault of the client itself (an exception that is no WormholeError) also ends the wormhole:
// the waits then fail with that exception, and close() still completes.
//
// The connection's coroutines run in the task group its creator passes, which owns them:
// destroying a wormhole that was not closed closes it in the background there, so cancelling an
// exchange that owns one still ends the connection cleanly; stopping that group ends the
// connection at once, and its waits then fail with async::Cancelled.
#pragma once

#include "async/asio.h"
#include "async/task_group.h"
#include "wormhole/error.h"
#include "wormhole/session.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace cedar::wormhole {

class Wormhole {
public:
    virtual ~Wormhole() = default;

    // The server's welcome object (it may carry "motd").
    virtual asio::awaitable<nlohmann::json> get_welcome() = 0;

    // Asks for a fresh code of `words` words; get_code() then yields it.
    virtual void allocate_code(std::size_t words = 2) = 0;
    // Uses a code received from elsewhere; fails at once when it is not a valid code.
    virtual void set_code(const std::string& code) = 0;
    virtual asio::awaitable<std::string> get_code() = 0;

    // The version object the peer offered; available once the peer proved it holds the key.
    virtual asio::awaitable<nlohmann::json> get_versions() = 0;
    // A hex string both sides can show their users to compare.
    virtual asio::awaitable<std::string> get_verifier() = 0;

    // Messages are sent and received as byte strings, in order, each exactly once.
    virtual void send_message(std::string message) = 0;
    virtual asio::awaitable<std::string> get_message() = 0;

    // Releases the nameplate, closes the mailbox and the connection, and completes with the
    // mood told to the server. Never fails; cancelling the wait does not stop the close.
    virtual asio::awaitable<Mood> close() = 0;
};

struct WormholeOptions {
    std::string appid;       // names this application's wormholes on the server
    std::string relay_url;   // ws://HOST:PORT/v1
    nlohmann::json versions = nlohmann::json::object();  // offered to the peer
    double connect_timeout = 30.0;  // seconds for reaching the server and the handshake
    double close_timeout = 10.0;    // seconds for the close sequence before the connection is dropped
    Session::RandomSource random = random_bytes;  // where keys, codes and nonces come from
};

// The wormhole client of the mailbox protocol. It starts connecting at once, in `tasks`.
std::shared_ptr<Wormhole> create_wormhole(async::TaskGroup& tasks, WormholeOptions options);

}  // namespace cedar::wormhole
