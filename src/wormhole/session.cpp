/*
 * Runs one wormhole as a state machine: each incoming frame or application request changes the
 * session's flags and appends the JSON commands that must follow to `outbound_`. A code leads to a
 * claim, the claimed mailbox to open and our "pake" message, the peer's "pake" to the key, and the
 * first body that decrypts under that key to `verified_`, which lets queued messages out. Frames
 * enter through `receive`, where a handler's exception becomes the kept failure and starts the
 * close sequence. Closing ends once the answers still owed by the server have arrived, the server
 * reports an error, or the connection is lost.
 */
#include "wormhole/session.h"

#include "text/nfc.h"
#include "wormhole/code.h"
#include "wormhole/error.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace cedar::wormhole {

namespace {

using nlohmann::json;

// A frame from the server or a body from the peer that cannot be understood. Caught in
// `receive` and turned into the wormhole's failure with the given mood.
struct Malformed {
    // Told to the mailbox server on closing: errory when the server's own frame is at fault, scary
    // when the peer's body is.
    Mood mood;
    // Becomes the text of the WormholeError unchanged.
    std::string text;
};

Malformed from_server(const std::string& what) {
    return {Mood::errory, fmt::format("The mailbox server sent a malformed message: {}", what)};
}

Malformed from_peer(const std::string& what) {
    return {Mood::scary, fmt::format("The other side sent a malformed message: {}", what)};
}

// The result refers into `object`, so it is valid only as long as that frame is. A missing field
// counts as the server's fault, even in a mailbox message, because the server builds the envelope
// around the peer's body.
const std::string& string_field(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) {
        throw from_server(fmt::format("'{}' is missing or not text", name));
    }
    return it->get_ref<const std::string&>();
}

// An accented letter typed as one character or as a letter plus a combining mark must give the
// same password, or the two sides would derive different keys. The exception is translated so that
// callers see the client's one failure kind.
std::string nfc(const std::string& text) {
    try {
        return text::normalize_nfc(text);
    } catch (const std::invalid_argument&) {
        throw WormholeError("Invalid wormhole code: it is not valid UTF-8");
    }
}

// Signs, spaces and the empty text do not pass. This also separates the numbered application
// phases ("0", "12") from named ones such as "version".
bool is_decimal(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const char* closed_text = "The wormhole is closed";

}  // namespace

std::string_view mood_name(Mood mood) {
    switch (mood) {
        case Mood::happy: return "happy";
        case Mood::lonely: return "lonely";
        case Mood::scary: return "scary";
        case Mood::errory: return "errory";
        case Mood::unwelcome: return "unwelcome";
    }
    return "errory";
}

Session::Session(std::string appid, std::string side, json versions, RandomSource random)
    : appid_(std::move(appid)), side_(std::move(side)), versions_(std::move(versions)), random_(std::move(random)) {
    // The peer's versions are held to the same rule in `handle_encrypted`, which treats anything
    // but an object as malformed.
    if (!versions_.is_object()) {
        throw std::invalid_argument("wormhole application versions must be a JSON object");
    }
    // The server wants `bind` before anything else; everything after it may be pipelined.
    send_command({{"type", "bind"}, {"appid", appid_}, {"side", side_}, {"client_version", {"cedar-folder", CEDAR_VERSION}}});
}

Session::~Session() = default;

// The queue must not be empty: check `has_outbound` first. Frames leave in the order they were
// queued, which the protocol relies on (bind first, open before add).
std::string Session::take_outbound() {
    std::string frame = std::move(outbound_.front());
    outbound_.pop_front();
    return frame;
}

void Session::send_command(json command) {
    // The id only correlates acks with commands for debugging; the server copies it back.
    command["id"] = to_hex(random_(2));
    outbound_.push_back(command.dump());
}

void Session::ensure_usable() const {
    if (auto reason = end_reason()) {
        std::rethrow_exception(reason);
    }
}

// The failure is looked at first because failing also starts closing; otherwise the real reason
// would be hidden behind the plain "closed" text.
std::exception_ptr Session::end_reason() const {
    if (failure_) {
        return failure_;
    }
    if (closing() || finished_) {
        return std::make_exception_ptr(WormholeError(closed_text));
    }
    return nullptr;
}

void Session::allocate_code(std::size_t words) {
    ensure_usable();
    if (code_requested_) {
        throw WormholeError("This wormhole already has a code");
    }
    code_requested_ = true;
    // Kept until the "allocated" answer arrives, since the words are chosen only then.
    code_words_ = words;
    allocate_pending_ = true;
    send_command({{"type", "allocate"}});
}

void Session::set_code(const std::string& code) {
    ensure_usable();
    if (code_requested_) {
        throw WormholeError("This wormhole already has a code");
    }
    // Checked before `code_requested_` is set, so after a code rejected here the caller may still
    // try a corrected one.
    code_nameplate(code);
    code_requested_ = true;
    start_with_code(code);
}

// Common end of both ways to get a code. For "7-a-b" the claim names "7", while the password is
// the whole "7-a-b". `spake2_` has to exist before the claim goes out, because the "claimed"
// answer is followed at once by its message.
void Session::start_with_code(std::string code) {
    nameplate_ = code_nameplate(code);
    auto password = to_bytes(nfc(code));
    spake2_ = std::make_unique<Spake2>(password, to_bytes(nfc(appid_)), random_(64));
    code_ = std::move(code);
    claim_sent_ = true;
    send_command({{"type", "claim"}, {"nameplate", *nameplate_}});
}

void Session::send_message(std::string plaintext) {
    ensure_usable();
    // Before the peer has proved the key, the text waits in `unsent_` and gets its phase number
    // only when it is flushed, so the sending order is kept.
    if (verified_) {
        add_encrypted(std::to_string(next_send_phase_++), to_bytes(plaintext));
    } else {
        unsent_.push_back(std::move(plaintext));
    }
}

void Session::close() {
    if (closing() || finished_) {
        return;
    }
    begin_close(verified_ ? Mood::happy : Mood::lonely);
}

std::optional<std::string> Session::take_message() {
    if (received_.empty()) {
        return std::nullopt;
    }
    std::string message = std::move(received_.front());
    received_.pop_front();
    return message;
}

void Session::receive(std::string_view frame) {
    if (finished_) {
        return;
    }
    try {
        // Text that is not JSON yields a discarded value rather than an exception, and so fails
        // the object check below like any other non-object.
        json parsed = json::parse(frame, nullptr, /*allow_exceptions=*/false);
        if (!parsed.is_object()) {
            throw from_server("not a JSON object");
        }
        // The handlers' references into `parsed` last until this call returns.
        handle(parsed);
    } catch (const Malformed& malformed) {
        fail(malformed.mood, malformed.text);
    } catch (const std::exception& e) {
        fail(Mood::errory, fmt::format("Cannot handle a message from the mailbox server: {}", e.what()));
    }
}

void Session::connection_lost(const std::string& reason) {
    if (finished_) {
        return;
    }
    // A connection that drops during closing is no new failure; the session merely stops waiting
    // for answers.
    if (!failure_ && !closing()) {
        failure_ = std::make_exception_ptr(WormholeError(reason));
    }
    finished_ = true;
}

void Session::handle(const json& frame) {
    const auto& type = string_field(frame, "type");
    if (type == "welcome") {
        auto it = frame.find("welcome");
        // A missing or odd "welcome" counts as an empty object, so `welcome_` is still set and
        // whoever waits for it can go on.
        json welcome = it != frame.end() && it->is_object() ? *it : json::object();
        if (auto error = welcome.find("error"); error != welcome.end()) {
            // Whoever waits for the welcome gets this failure instead.
            fail(Mood::unwelcome, fmt::format("The mailbox server refused us: {}",
                                              error->is_string() ? error->get<std::string>() : error->dump()));
        } else {
            welcome_ = std::move(welcome);
        }
    } else if (type == "allocated") {
        const auto& nameplate = string_field(frame, "nameplate");
        if (!allocate_pending_) {
            return;
        }
        // Cleared before the nameplate is checked: the answer has arrived, and if the check fails,
        // `check_finished` must not wait for it again.
        allocate_pending_ = false;
        if (closing()) {
            // The server claimed the nameplate for us when allocating it; give it back.
            nameplate_ = nameplate;
            release_sent_ = true;
            send_command({{"type", "release"}, {"nameplate", nameplate}});
            return;
        }
        if (!is_decimal(nameplate)) {
            throw from_server("the allocated nameplate is not a number");
        }
        start_with_code(make_code(nameplate, random_(code_words_)));
    } else if (type == "claimed") {
        const auto& mailbox = string_field(frame, "mailbox");
        // A repeated "claimed" is ignored, so the mailbox is opened and our key message added
        // once. During closing the nameplate is already being released, so no mailbox is opened.
        if (!claim_sent_ || closing() || mailbox_) {
            return;
        }
        mailbox_ = mailbox;
        open_sent_ = true;
        send_command({{"type", "open"}, {"mailbox", mailbox}});
        // The body is hex around JSON around hex: the 33-byte message becomes 66 digits, the JSON
        // text 80 bytes, and the body 160 digits.
        json pake = {{"pake_v1", to_hex(spake2_->message())}};
        send_command({{"type", "add"}, {"phase", "pake"}, {"body", to_hex(to_bytes(pake.dump()))}});
    } else if (type == "released") {
        released_ = true;
    } else if (type == "closed") {
        closed_ = true;
    } else if (type == "message") {
        handle_message(frame);
    } else if (type == "error") {
        auto it = frame.find("error");
        std::string text = it != frame.end() && it->is_string() ? it->get<std::string>() : frame.dump();
        if (closing()) {
            // An error while closing means the awaited answer will not come; stop waiting.
            finished_ = true;
        } else {
            fail(Mood::errory, fmt::format("The mailbox server reported an error: {}", text));
        }
    }
    // Anything else (ack, pong, nameplates, or types added later) needs nothing from us.
    check_finished();
}

void Session::handle_message(const json& frame) {
    PeerMessage message{string_field(frame, "side"), string_field(frame, "phase"), string_field(frame, "body")};
    if (message.side == side_) {
        return;  // our own add, echoed back
    }
    if (!open_sent_) {
        throw from_server("a mailbox message arrived before the mailbox was opened");
    }
    if (!release_sent_ && nameplate_) {
        // The peer has found the mailbox: the nameplate is no longer needed by anyone.
        release_sent_ = true;
        send_command({{"type", "release"}, {"nameplate", *nameplate_}});
    }
    // Our own echoes are gone by now, so the phase name alone identifies a message, and a phase
    // delivered twice is handled once.
    if (closing() || !seen_phases_.insert(message.phase).second) {
        return;
    }
    if (message.phase == "pake") {
        handle_pake(message.body);
        // Bodies that overtook the "pake" message are decrypted now, in arrival order, after our
        // own "version" has been queued.
        for (const auto& early : std::exchange(before_key_, {})) {
            handle_encrypted(early);
        }
    } else if (!key_) {
        before_key_.push_back(std::move(message));
    } else {
        handle_encrypted(message);
    }
}

void Session::handle_pake(const std::string& body) {
    auto bytes = from_hex(body);
    if (!bytes) {
        throw from_peer("the key exchange body is not hex");
    }
    json pake = json::parse(bytes->begin(), bytes->end(), nullptr, /*allow_exceptions=*/false);
    // Text that is not JSON and JSON that is not an object both end up as "not found" here.
    auto it = pake.is_object() ? pake.find("pake_v1") : pake.end();
    if (it == pake.end() || !it->is_string()) {
        throw from_peer("the key exchange body has no 'pake_v1'");
    }
    auto inbound = from_hex(it->get<std::string>());
    if (!inbound) {
        throw from_peer("the key exchange message is not hex");
    }
    try {
        key_ = spake2_->finish(*inbound);
    } catch (const WormholeError& e) {
        // Rethrown as Malformed to keep the scary mood; the general handler in `receive` would
        // close with errory and blame a message from the mailbox server.
        throw Malformed{Mood::scary, e.what()};
    }
    // Sent without waiting for the peer's version: decrypting it is how the other side confirms
    // that both keys match.
    json version = {{"app_versions", versions_}};
    add_encrypted("version", to_bytes(version.dump()));
}

void Session::handle_encrypted(const PeerMessage& message) {
    auto body = from_hex(message.body);
    if (!body) {
        throw from_peer(fmt::format("the body of phase '{}' is not hex", message.phase));
    }
    // The key depends on the sender's side and the phase, so a body moved to another phase or side
    // does not open.
    auto plaintext = secretbox_open(derive_phase_key(*key_, message.side, message.phase), *body);
    if (!plaintext) {
        throw Malformed{Mood::scary,
                        "Key confirmation failed: the wormhole code is probably wrong (or someone is interfering)"};
    }
    // Whichever encrypted phase opens first proves the key, not necessarily "version". Two waiting
    // messages then go out as phases "0" and "1", and the next `send_message` uses "2".
    if (!verified_) {
        verified_ = true;
        verifier_ = derive_verifier(*key_);
        for (auto& unsent : std::exchange(unsent_, {})) {
            add_encrypted(std::to_string(next_send_phase_++), to_bytes(unsent));
        }
    }
    if (message.phase == "version") {
        // The peer chooses its shape: nesting deeper than any real version object is dropped
        // while parsing, so that copying or printing the versions later cannot exhaust the stack.
        auto shallow = [](int depth, json::parse_event_t, json&) { return depth <= 64; };
        json version = json::parse(plaintext->begin(), plaintext->end(), shallow, /*allow_exceptions=*/false);
        if (!version.is_object()) {
            throw from_peer("its version message is not a JSON object");
        }
        auto versions = version.find("app_versions");
        if (versions == version.end()) {
            peer_versions_ = json::object();
        } else if (versions->is_object()) {
            peer_versions_ = *versions;
        } else {
            throw from_peer("its application versions are not a JSON object");
        }
    } else if (is_decimal(message.phase)) {
        std::uint64_t number = 0;
        auto [end, error] = std::from_chars(message.phase.data(), message.phase.data() + message.phase.size(), number);
        // The phase is all digits here, so the one possible error is a number above 64 bits, such
        // as 18446744073709551616.
        if (error != std::errc()) {
            throw from_peer("a message number is out of range");
        }
        // Numbers already delivered are dropped, which also covers "00" after "0": different phase
        // names, same number.
        if (number >= next_receive_phase_) {
            out_of_order_.emplace(number, std::string(plaintext->begin(), plaintext->end()));
        }
        // If 1 and 2 arrive first they wait; when 0 comes, all three are delivered in order and
        // the next expected number is 3.
        for (auto it = out_of_order_.find(next_receive_phase_); it != out_of_order_.end();
             it = out_of_order_.find(next_receive_phase_)) {
            received_.push_back(std::move(it->second));
            out_of_order_.erase(it);
            ++next_receive_phase_;
        }
    }
    // Other phases belong to protocol extensions we do not speak; decrypting them was enough.
}

// Needs `key_`. Each body gets its own nonce, which travels in front of it: 5 bytes of plaintext
// become 24 + 16 + 5 = 45 bytes, or 90 hex digits.
void Session::add_encrypted(const std::string& phase, std::span<const std::uint8_t> plaintext) {
    auto nonce = random_(secretbox_nonce_size);
    auto body = secretbox_seal(derive_phase_key(*key_, side_, phase), nonce, plaintext);
    send_command({{"type", "add"}, {"phase", phase}, {"body", to_hex(body)}});
}

void Session::fail(Mood mood, const std::string& text) {
    // The first failure wins, and nothing that goes wrong during closing replaces the mood already
    // chosen.
    if (failure_ || closing() || finished_) {
        return;
    }
    failure_ = std::make_exception_ptr(WormholeError(text));
    begin_close(mood);
}

void Session::begin_close(Mood mood) {
    // Setting the mood is what makes `closing()` true, so it comes before `check_finished`.
    mood_ = mood;
    // Undoes only what was begun. With a claim still unanswered there is a nameplate to release
    // but no mailbox to close, and the mood is then not sent.
    if (claim_sent_ && !release_sent_) {
        release_sent_ = true;
        send_command({{"type", "release"}, {"nameplate", *nameplate_}});
    }
    if (open_sent_ && !close_sent_) {
        close_sent_ = true;
        send_command({{"type", "close"}, {"mailbox", *mailbox_}, {"mood", mood_name(mood)}});
    }
    check_finished();
}

void Session::check_finished() {
    // Waits only for answers to requests that were made: closing before any code was requested
    // finishes at once. A pending allocation holds the session open, because its nameplate must
    // still be given back when it arrives.
    if (closing() && !allocate_pending_ && (!release_sent_ || released_) && (!close_sent_ || closed_)) {
        finished_ = true;
    }
}

}  // namespace cedar::wormhole
