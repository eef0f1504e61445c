/*
 * Runs the inviter's half of an invite over a wormhole and keeps the state that others can query
 * or wait on meanwhile. perform_invite() wraps exchange(), which checks the name, publishes a
 * code, sends the invitation and waits for the reply; handle_reply() then links the new
 * participant into the collective and sends the acknowledgement. Callers of await_code() and
 * await_done() park on completions that set_code(), release_done_waiters() and fail() resolve. The
 * exchange reports its progress to status_ along the way.
 */
#include "invites/invite.h"

#include "async/cancelled.h"
#include "engine/participants.h"
#include "invites/invite_messages.h"
#include "snapshot/identifier.h"

#include <fmt/format.h>

#include <utility>

namespace cedar::invites {

namespace {

using Json = nlohmann::ordered_json;

// Goes through text, so the copy has its keys in the sorted order nlohmann::json holds them in:
// {"b":1,"a":2} comes out as a, then b.
Json ordered_copy(const nlohmann::json& value) { return Json::parse(value.dump()); }

// The next message of the connection, read inside the logged action `action_type`.
asio::awaitable<Json> receive_invite_message(wormhole::Wormhole& wormhole, std::string action_type, log::Action& parent,
                                             std::string what) {
    auto text = co_await log::log_coroutine(std::move(action_type), log::Fields::object(), wormhole.get_message(),
                                            &parent);
    // Parsed after the logged action has ended, so malformed text throws without marking the
    // receive itself as failed.
    co_return parse_message(text, what);
}

}  // namespace

void check_participant_mode(const std::string& mode) {
    if (mode != participant_mode_read_only && mode != participant_mode_read_write) {
        throw std::invalid_argument(fmt::format("Invalid mode '{}': must be one of: read-write, read-only", mode));
    }
}

Invite::Invite(async::Executor ex, std::string participant_name, std::string participant_mode,
               std::shared_ptr<wormhole::Wormhole> wormhole, status::FolderStatus status)
    : ex_(std::move(ex)),
      uuid_(snapshot::identifier_to_string(snapshot::new_identifier())),
      participant_name_(std::move(participant_name)),
      participant_mode_(std::move(participant_mode)),
      wormhole_(std::move(wormhole)),
      status_(std::move(status)) {
    // Tests the member because the parameter has been moved from by now. Throwing here means no
    // Invite exists with an unknown mode.
    check_participant_mode(participant_mode_);
}

// Null before set_code() has run and again once a reply has been received, although code_ itself
// stays set.
std::optional<std::string> Invite::wormhole_code() const {
    if (consumed_) {
        return std::nullopt;
    }
    return code_;
}

nlohmann::ordered_json Invite::marshal() const {
    Json json = Json::object();
    json["id"] = uuid_;
    json["participant-name"] = participant_name_;
    json["consumed"] = consumed_;
    // False covers "undecided" as well as "refused". With "consumed" true it can also mean that
    // the reply is still being handled, so the two members do not prove a refusal.
    json["success"] = success_.value_or(false);
    auto code = wormhole_code();
    json["wormhole-code"] = code ? Json(*code) : Json(nullptr);
    return json;
}

status::InviteSummary Invite::summary() const { return {uuid_, participant_name_, participant_mode_}; }

// Returns normally when an error is already stored, without throwing it, so the caller has to
// check for a code afterwards. A caller that is already waiting when fail() runs gets the
// exception instead. The list holds a copy of the completion that shares its state with the local
// one.
asio::awaitable<void> Invite::await_code() {
    if (code_ || error_) {
        co_return;
    }
    async::Completion<void> waiter(ex_);
    code_waiters_.push_back(waiter);
    co_await waiter.wait();
}

asio::awaitable<void> Invite::await_done() {
    if (is_accepted() || error_) {
        co_return;
    }
    async::Completion<void> waiter(ex_);
    done_waiters_.push_back(waiter);
    co_await waiter.wait();
}

void Invite::set_code(std::string code) {
    // Registered as a secret before the code is stored or any waiter can see it. The copy has to
    // come before the move on the next line, which empties the parameter.
    code_secret_.emplace(code);
    code_ = std::move(code);
    // The most recent waiter first, as the waiters of a stack.
    for (auto it = code_waiters_.rbegin(); it != code_waiters_.rend(); ++it) {
        it->set_value();
    }
    code_waiters_.clear();
}

// A normal wake means that the exchange is over, not that the invite was accepted; a declined
// invite ends here too.
void Invite::release_done_waiters() {
    for (auto& waiter : done_waiters_) {
        waiter.set_value();
    }
    done_waiters_.clear();
}

void Invite::fail(std::exception_ptr failure) {
    // The first error is the one kept, while the waiters get the failure passed in. Both lists end
    // up empty, so a second call wakes nobody twice.
    if (!error_) {
        error_ = failure;
    }
    for (auto it = code_waiters_.rbegin(); it != code_waiters_.rend(); ++it) {
        it->set_exception(failure);
    }
    code_waiters_.clear();
    for (auto& waiter : done_waiters_) {
        waiter.set_exception(failure);
    }
    done_waiters_.clear();
}

asio::awaitable<void> Invite::close_wormhole() {
    if (closed_) {
        co_return;
    }
    // Set before the wait, so a second call returns at once, even while the first close is still
    // running. exchange() closes after a reply and perform_invite() calls again on every way out.
    closed_ = true;
    co_await wormhole_->close();
}

asio::awaitable<void> Invite::perform_invite(config::CedarFolderConfig& folder_config, grid::GroveClient& grove_client) {
    // The failure is carried out of the handler because co_await is not allowed inside a catch
    // block, and the close below has to be awaited.
    std::exception_ptr failure;
    try {
        log::Fields fields = log::Fields::object();
        fields["folder"] = folder_config.name();
        std::string type = "invite:start";
        co_await log::log_coroutine_with(std::move(type), std::move(fields), [&](log::Action& action) {
            return exchange(folder_config, grove_client, action);
        });
    } catch (...) {
        failure = std::current_exception();
    }
    // An exchange that ended before the reply (a mailbox failure, an incompatible peer, a
    // cancel) has not closed its connection yet; it must not hold its place on the mailbox
    // server until the daemon stops. The close is bounded, and waited for even after a cancel.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await close_wormhole();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> Invite::exchange(config::CedarFolderConfig& folder_config, grid::GroveClient& grove_client,
                                       log::Action& action) {
    auto collective = folder_config.collective_dircap();
    auto participants =
        engine::participants_from_collective(collective, folder_config.upload_dircap(), grove_client);
    auto existing = co_await participants->list();
    auto collective_readcap = collective.to_readonly();

    // Reported before the name check, so that a failure found there belongs to an invite status_
    // already knows.
    status_.invite_created(summary());
    // A duplicate name is refused before a code is allocated. The list is only a snapshot: a name
    // linked later is caught by Replace::no in handle_reply().
    for (const auto& participant : existing) {
        if (participant->name() == participant_name_) {
            auto reason = fmt::format("Already have participant '{}'", participant_name_);
            status_.invite_failed(summary(), reason);
            throw std::invalid_argument(reason);
        }
    }

    std::string welcome_action = "invite:welcome";
    auto welcome =
        co_await log::log_coroutine(std::move(welcome_action), log::Fields::object(), wormhole_->get_welcome(), &action);
    status_.invite_welcomed(summary(), ordered_copy(welcome));

    std::string code_action = "invite:get_code";
    wormhole_->allocate_code(2);
    auto code = co_await log::log_coroutine(std::move(code_action), log::Fields::object(), wormhole_->get_code(), &action);
    // Comes before the status call, so the code is registered as a secret by the time status_
    // receives it.
    set_code(code);
    status_.invite_code_created(summary(), code);

    auto versions = co_await wormhole_->get_versions();
    // Checked before the invitation goes out, so an incompatible peer never receives the
    // collective's capability.
    validate_versions(versions);
    status_.invite_versions(summary(), ordered_copy(versions));

    {
        // The block ends this action once the message is handed over, keeping the wait for the
        // reply out of it.
        log::Action send(action, "invite:send_message");
        wormhole_->send_message(
            message_text(invitation_message(folder_config.name(), collective_readcap, participant_name_, participant_mode_)));
    }

    std::string reply_action = "invite:get_reply";
    std::string reply_what = "The invite reply";
    auto reply = co_await receive_invite_message(*wormhole_, std::move(reply_action), action, std::move(reply_what));
    // Reached only if the reply parsed. From here wormhole_code() returns null, whatever the reply
    // says.
    consumed_ = true;

    // From the reply on, whatever happens: the connection is closed and everyone waiting for
    // the end of the exchange is released.
    std::exception_ptr failure;
    try {
        co_await handle_reply(reply, collective, grove_client, action);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await asio::this_coro::throw_if_cancelled(false);
    // Closed before anyone is woken, so a caller resuming from await_done() finds the connection
    // already closed.
    co_await close_wormhole();
    if (failure && async::is_cancellation(failure)) {
        // Stopped, not declined: the waiters learn that the exchange was cancelled.
        fail(failure);
    } else {
        release_done_waiters();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Returning normally does not mean acceptance: a refused link is recorded in success_ and error_
// and told to the invitee, but not thrown. A rejection or an invalid reply does throw, and then no
// acknowledgement is sent.
asio::awaitable<void> Invite::handle_reply(const nlohmann::ordered_json& reply, const grid::Capability& collective,
                                           grid::GroveClient& grove_client, log::Action& action) {
    // A missing protocol compares unequal as well, so it is refused like a wrong one.
    if (message_member_text(reply, "protocol") != invite_protocol) {
        throw std::invalid_argument("Invalid invite reply protocol");
    }
    auto kind = message_member_text(reply, "kind");
    std::optional<grid::Capability> personal;
    if (kind == "join-folder-reject") {
        success_ = false;
        reject_reason_ = reply.contains("reject-reason") ? message_member_shown(reply, "reject-reason") : "No reason given";
        status_.invite_rejected(summary(), *reject_reason_);
        // shared_from_this() requires the Invite to be owned by a shared_ptr; otherwise it throws
        // std::bad_weak_ptr instead.
        throw InviteRejected(shared_from_this(), *reject_reason_);
    } else if (kind == "join-folder-accept" && reply.contains("personal")) {
        // The member's presence alone selects this branch, so a read-only invite refuses even a
        // null "personal".
        if (participant_mode_ == participant_mode_read_only) {
            throw std::invalid_argument("Read-only peer sent a Personal capability");
        }
        auto text = message_member_text(reply, "personal");
        if (!text) {
            throw InvalidInviteReply(shared_from_this(), "Personal DMD must be a read-only directory");
        }
        auto capability = grid::Capability::from_string(*text);
        if (!capability.is_readonly_directory()) {
            throw InvalidInviteReply(shared_from_this(), "Personal DMD must be a read-only directory");
        }
        personal = capability;
    } else if (kind == "join-folder-accept") {
        if (participant_mode_ != participant_mode_read_only) {
            log::Fields fields = log::Fields::object();
            fields["message"] = fmt::format(
                "Peer with mode '{}' did not send a Personal capability. Treating as read-only.", participant_mode_);
            action.message("invite:read-only-peer", std::move(fields));
            // summary() reads the mode at each call, so the status reports below show the
            // participant as read-only.
            participant_mode_ = participant_mode_read_only;
        }
        // Every participant has an entry in the collective; a read-only one gets an empty
        // directory that nobody can write.
        personal = co_await grove_client.create_immutable_directory(Json::object());
    } else {
        throw std::invalid_argument(fmt::format("Invalid reply kind '{}'", message_member_shown(reply, "kind")));
    }

    Json ack;
    try {
        // Replace::no makes an existing entry of this name an error instead of overwriting another
        // participant's directory.
        co_await grove_client.add_entry_to_mutable_directory(collective, participant_name_, *personal,
                                                             grid::Replace::no);
        success_ = true;
        status_.invite_succeeded(summary());
        ack = success_ack_message(participant_name_);
    } catch (const grid::CannotAddDirectoryEntryError& refused) {
        // Typically the name was taken meanwhile (another invite of the same name linked first):
        // the invitee is told, and the invite ends without being accepted.
        success_ = false;
        // Stored but not rethrown, so control still reaches the send below; the invitee removes
        // the folder it recorded when the acknowledgement reports failure.
        error_ = std::current_exception();
        reject_reason_ = fmt::format("Failed to add '{}' to collective: {}", participant_name_, refused.what());
        status_.invite_rejected(summary(), *reject_reason_);
        ack = failure_ack_message(*reject_reason_);
    } catch (...) {
        // Here success_ stays unset, and marshal() shows it as false.
        error_ = std::current_exception();
        status_.invite_failed(summary(), error_);
        throw;
    }
    // Sent only after the link has been tried, since the invitee keeps or drops its folder by this
    // answer, and before exchange() closes the connection.
    wormhole_->send_message(message_text(ack));
}

}  // namespace cedar::invites
