// Invite: one invitation of another device into a folder, made by this device (the inviter),
// and the inviter's half of the exchange (`perform_invite`).
//
// An invite allocates a two-word code on the Magic Wormhole mailbox server; the user passes the
// code on; the invitee's daemon (accept_invite.h) joins with it. The inviter then sends the
// invitation (the collective's read-only capability), reads the reply (the invitee's personal
// directory, or none for a read-only member, or a refusal), links the personal directory into
// the collective under `participant_name` and acknowledges. Invites are held by their folder's
// manager (invite_manager.h), which starts `perform_invite` and finishes the invite when it ends.
//
// Life: created -> code allocated (`wormhole_code()` set) -> versions checked -> invitation sent
// -> consumed (reply received; `wormhole_code()` null again) -> accepted, or not accepted with a
// reject reason or an error. It may also fail before consumption (mailbox failure, an
// incompatible peer, an existing participant of that name) or be cancelled.
//
// Status: every step is reported to the folder's status; an exchange makes at most one of the
// final reports `invite_succeeded`, `invite_rejected`, `invite_failed`. The code is a secret: it
// reaches the status only in `invite_code_created`, and the structured log never (it is
// registered as a secret while the invite lives). Capabilities appear only inside messages.
//
// Loop thread only.
#pragma once

#include "async/asio.h"
#include "async/completion.h"
#include "config/folder_config.h"
#include "grid/grove_client.h"
#include "log/log.h"
#include "log/redact.h"
#include "status/status.h"
#include "wormhole/wormhole.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace cedar::invites {

class Invite;

// A failure of an invite that concerns the peer; its text is the reason. The invite keeps
// its failure, so the failure must not keep the invite: a weak reference breaks the cycle.
class InviteError : public std::runtime_error {
public:
    InviteError(const std::shared_ptr<Invite>& invite, const std::string& reason)
        : std::runtime_error(reason), invite(invite), reason(reason) {}

    std::weak_ptr<Invite> invite;
    std::string reason;
};

// The invitee declined.
class InviteRejected : public InviteError {
public:
    using InviteError::InviteError;
};

// The invitee's reply cannot be used.
class InvalidInviteReply : public InviteError {
public:
    using InviteError::InviteError;
};

// std::invalid_argument unless `mode` is "read-only" or "read-write".
void check_participant_mode(const std::string& mode);

class Invite : public std::enable_shared_from_this<Invite> {
public:
    // `participant_mode` must be "read-only" or "read-write" (std::invalid_argument otherwise).
    // `status` names the folder; `wormhole` is this invite's own connection.
    Invite(async::Executor ex, std::string participant_name, std::string participant_mode,
           std::shared_ptr<wormhole::Wormhole> wormhole, status::FolderStatus status);

    const std::string& uuid() const { return uuid_; }
    const std::string& participant_name() const { return participant_name_; }
    // Drops from "read-write" to "read-only" when a read-write invitee joins without a
    // personal directory.
    const std::string& participant_mode() const { return participant_mode_; }
    wormhole::Wormhole& wormhole() { return *wormhole_; }

    // The code while the invite is not consumed; null before the code is known and after the
    // reply has arrived.
    std::optional<std::string> wormhole_code() const;
    bool is_consumed() const { return consumed_; }
    bool is_accepted() const { return consumed_ && success_ == true; }
    std::optional<bool> success() const { return success_; }
    const std::optional<std::string>& reject_reason() const { return reject_reason_; }
    std::exception_ptr error() const { return error_; }
    bool cancelled() const { return cancelled_; }

    // {"id", "participant-name", "consumed", "success" (false while undecided), "wormhole-code"}.
    nlohmann::ordered_json marshal() const;
    // The invite as the status reports describe it.
    status::InviteSummary summary() const;

    // Completes once the code is known (at once when it is). Fails with the invite's failure
    // when it fails before the code exists; completes at once, without a code, when the invite
    // had already failed.
    asio::awaitable<void> await_code();
    // Completes once the exchange has ended: at once when the invite was accepted or has
    // failed. Waiters when the reply has been handled (accepted, declined or refused) complete
    // without error; waiters when the invite fails before any reply fail with that failure.
    asio::awaitable<void> await_done();

    // The inviter's exchange for the folder of `folder_config`. Completes normally when the
    // invitee was linked or the failure acknowledgement was sent; fails otherwise (InviteRejected
    // for a decline). Whatever happens, the connection is closed before it ends.
    asio::awaitable<void> perform_invite(config::CedarFolderConfig& folder_config, grid::GroveClient& grove_client);

    // Used by the manager.

    // Ends the invite with `failure`: records it (unless an error is recorded already) and
    // fails every waiter still waiting.
    void fail(std::exception_ptr failure);
    void mark_cancelled() { cancelled_ = true; }
    // Closes the connection once (later calls return at once), waiting for the close even when
    // the calling coroutine has been cancelled; the close itself is bounded.
    asio::awaitable<void> close_wormhole();

private:
    asio::awaitable<void> exchange(config::CedarFolderConfig& folder_config, grid::GroveClient& grove_client,
                                   log::Action& action);
    asio::awaitable<void> handle_reply(const nlohmann::ordered_json& reply, const grid::Capability& collective,
                                       grid::GroveClient& grove_client, log::Action& action);
    void set_code(std::string code);
    void release_done_waiters();

    async::Executor ex_;
    std::string uuid_;
    std::string participant_name_;
    std::string participant_mode_;
    std::shared_ptr<wormhole::Wormhole> wormhole_;
    status::FolderStatus status_;
    std::optional<std::string> code_;
    std::optional<log::SecretRegistration> code_secret_;
    bool consumed_ = false;
    std::optional<bool> success_;
    std::optional<std::string> reject_reason_;
    std::exception_ptr error_;
    bool cancelled_ = false;
    bool closed_ = false;
    std::list<async::Completion<void>> code_waiters_;
    std::list<async::Completion<void>> done_waiters_;
};

}  // namespace cedar::invites
