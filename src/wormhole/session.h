// The client side of one wormhole as a state machine without I/O: it consumes the text frames
// that the mailbox server sends and the application's requests, and produces the frames to
// send and the results the application waits for (welcome, code, peer versions, messages).
// Wormhole (wormhole.h) drives it over a WebSocket; tests drive it directly.
//
// What it takes care of: bind, allocate/claim of the nameplate, open of the mailbox, SPAKE2
// over the "pake" phase, the encrypted "version" phase, numbered application phases delivered
// in order and once each, our own echoes recognised by side, release of the nameplate on the
// first peer message, and the close sequence with its mood. Failures end the wormhole: the
// first one is kept (`failure()`) and the close sequence starts on its own.
#pragma once

#include "wormhole/crypto.h"
#include "wormhole/spake2.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace cedar::wormhole {

// How a wormhole ended, as told to the mailbox server when closing.
enum class Mood { happy, lonely, scary, errory, unwelcome };
std::string_view mood_name(Mood mood);

class Session {
public:
    using RandomSource = std::function<Bytes(std::size_t)>;

    // `side` identifies this client on the mailbox for the whole wormhole; `versions` is the
    // application's version object that the peer receives.
    Session(std::string appid, std::string side, nlohmann::json versions, RandomSource random = random_bytes);
    ~Session();

    // --- requests of the application; each fails with WormholeError once the wormhole ended.

    // Asks the server for a nameplate and makes a code of `words` random words for it.
    void allocate_code(std::size_t words = 2);
    // Uses a code received from elsewhere.
    void set_code(const std::string& code);
    // Queues an application message; it goes out, numbered, once the peer proved it has the key.
    void send_message(std::string plaintext);
    // Starts the close sequence with "happy" when the peer was heard from, "lonely" otherwise.
    // Closing twice, or after a failure, changes nothing.
    void close();

    // --- input from the connection

    void receive(std::string_view frame);
    void connection_lost(const std::string& reason);

    // --- output to the connection

    bool has_outbound() const { return !outbound_.empty(); }
    std::string take_outbound();
    // Nothing more to send or wait for: the close sequence ended, or the connection is gone.
    bool finished() const { return finished_; }

    // --- results

    const std::string& side() const { return side_; }
    const std::optional<nlohmann::json>& welcome() const { return welcome_; }
    const std::optional<std::string>& code() const { return code_; }
    bool code_requested() const { return code_requested_; }
    const std::optional<nlohmann::json>& peer_versions() const { return peer_versions_; }
    const std::optional<Bytes>& verifier() const { return verifier_; }
    // The next application message in phase order, if it has arrived.
    std::optional<std::string> take_message();
    // The failure that ended the wormhole, if any.
    std::exception_ptr failure() const { return failure_; }
    // Why waiting for more is pointless: the failure, or a "closed" error once closing began.
    std::exception_ptr end_reason() const;
    bool closing() const { return mood_.has_value(); }
    std::optional<Mood> mood() const { return mood_; }

private:
    struct PeerMessage {
        std::string side;
        std::string phase;
        std::string body;
    };

    void send_command(nlohmann::json command);
    void start_with_code(std::string code);
    void handle(const nlohmann::json& frame);
    void handle_message(const nlohmann::json& frame);
    void handle_pake(const std::string& body);
    void handle_encrypted(const PeerMessage& message);
    void add_encrypted(const std::string& phase, std::span<const std::uint8_t> plaintext);
    void fail(Mood mood, const std::string& text);
    void begin_close(Mood mood);
    void check_finished();
    void ensure_usable() const;

    std::string appid_;
    std::string side_;
    nlohmann::json versions_;
    RandomSource random_;

    std::deque<std::string> outbound_;
    bool finished_ = false;

    std::optional<nlohmann::json> welcome_;
    bool code_requested_ = false;
    std::size_t code_words_ = 2;
    std::optional<std::string> code_;
    std::optional<std::string> nameplate_;
    std::optional<std::string> mailbox_;

    bool allocate_pending_ = false;
    bool claim_sent_ = false;
    bool release_sent_ = false;
    bool released_ = false;
    bool open_sent_ = false;
    bool close_sent_ = false;
    bool closed_ = false;

    std::unique_ptr<Spake2> spake2_;
    std::optional<Bytes> key_;
    std::optional<Bytes> verifier_;
    bool verified_ = false;
    std::optional<nlohmann::json> peer_versions_;

    std::set<std::string> seen_phases_;
    std::vector<PeerMessage> before_key_;
    std::deque<std::string> unsent_;
    std::uint64_t next_send_phase_ = 0;
    std::map<std::uint64_t, std::string> out_of_order_;
    std::uint64_t next_receive_phase_ = 0;
    std::deque<std::string> received_;

    std::exception_ptr failure_;
    std::optional<Mood> mood_;
};

}  // namespace cedar::wormhole
