/*
 * Runs one exchange per invite and tracks it in two containers. create_invite stores the invite in
 * invites_ and spawns run_invite, whose task sits in running_ under the invite's uuid until the
 * exchange ends, so a finished invite leaves running_ but stays in invites_. run_invite turns the
 * outcome into a log line, or into a status error and a failure for the waiters. cancel_invite
 * cuts in from outside: it flags the invite, cancels the task and drops the invite, and run_invite
 * finds the flag once the exchange has unwound.
 */
#include "invites/invite_manager.h"

#include "async/cancelled.h"
#include "log/log.h"
#include "wormhole/error.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace cedar::invites {

namespace {

// The daemon's line for an exchange that ended normally. It names the participant and the
// folder, never the code or a capability.
std::string invite_success_line(const Invite& invite, const std::string& folder) {
    // perform_invite returns normally in both cases, so is_accepted() is what tells a linked
    // participant from one that replied but could not be added.
    if (invite.is_accepted()) {
        return fmt::format("Invite succeeded: '{}' joined '{}' ({})", invite.participant_name(), folder,
                           invite.participant_mode());
    }
    return fmt::format("Invite succeeded: '{}' replied, but was not added to '{}': {}", invite.participant_name(),
                       folder, invite.reject_reason().value_or(""));
}

}  // namespace

InMemoryInviteManager::InMemoryInviteManager(async::Executor ex, grid::GroveClient& grove_client,
                                             status::FolderStatus folder_status,
                                             std::shared_ptr<config::CedarFolderConfig> folder_config, log::PlainLog& log)
    : Service(ex, {}, "invites-" + folder_status.folder()),
      ex_(ex),
      grove_client_(grove_client),
      status_(std::move(folder_status)),
      folder_config_(std::move(folder_config)),
      log_(log) {}

InMemoryInviteManager::~InMemoryInviteManager() = default;

std::shared_ptr<Invite> InMemoryInviteManager::create_invite(std::string participant_name, std::string mode,
                                                             std::shared_ptr<wormhole::Wormhole> wormhole) {
    auto invite = std::make_shared<Invite>(ex_, std::move(participant_name), std::move(mode), std::move(wormhole),
                                           status_);
    invites_.push_back(invite);
    // The coroutine holds its own shared_ptr to the invite, so a cancel that drops the entry in
    // invites_ cannot destroy the invite while its exchange is still unwinding.
    running_.emplace(invite->uuid(), tasks().spawn(run_invite(invite)));
    return invite;
}

std::shared_ptr<Invite> InMemoryInviteManager::get_invite(const std::string& id) const {
    auto found = std::find_if(invites_.begin(), invites_.end(), [&](const auto& invite) { return invite->uuid() == id; });
    if (found == invites_.end()) {
        throw std::out_of_range(fmt::format("Invite '{}' doesn't exist", id));
    }
    return *found;
}

nlohmann::ordered_json InMemoryInviteManager::list_invites() const {
    auto list = nlohmann::ordered_json::array();
    for (const auto& invite : invites_) {
        list.push_back(invite->marshal());
    }
    return list;
}

asio::awaitable<void> InMemoryInviteManager::cancel_invite(std::string id) {
    auto found = std::find_if(invites_.begin(), invites_.end(), [&](const auto& invite) { return invite->uuid() == id; });
    if (found == invites_.end()) {
        throw std::invalid_argument(fmt::format("Invite '{}' doesn't exist", id));
    }
    auto invite = *found;
    if (invite->is_consumed()) {
        throw std::invalid_argument(fmt::format("Invite '{}' cannot be canceled", id));
    }
    // The flag is set before the task is cancelled, so run_invite treats the end as a cancellation
    // even if the exchange fails with something else, such as a connection error.
    invite->mark_cancelled();
    status_.invite_cancelled(invite->summary());
    // The entry may be gone already: an exchange that failed before any reply has left running_,
    // yet its invite is unconsumed and can still be cancelled.
    if (auto running = running_.find(id); running != running_.end()) {
        running->second.cancel();
    }
    // This must come before the co_await below: other coroutines may change invites_ during a
    // suspension, which would invalidate `found`. The local `invite` keeps the object alive for
    // the close.
    invites_.erase(found);
    try {
        co_await invite->close_wormhole();
    } catch (const wormhole::WormholeError&) {
        // The invite is gone either way; a connection that fails while closing is closed.
    }
}

asio::awaitable<void> InMemoryInviteManager::run_invite(std::shared_ptr<Invite> invite) {
    std::exception_ptr failure;
    try {
        co_await invite->perform_invite(*folder_config_, grove_client_);
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached after success and failure alike, because the catch above stores the exception
    // instead of letting it leave the coroutine.
    running_.erase(invite->uuid());
    if (!failure) {
        log_.log(log::LogLevel::info, invite_success_line(*invite, status_.folder()));
        co_return;
    }
    if (invite->cancelled() || async::is_cancellation(failure)) {
        // A cancel (of this invite, or of every invite when the daemon stops) is no error of
        // the invite to report; its waiters learn of it as a cancellation.
        failure = std::make_exception_ptr(async::Cancelled());
    } else {
        auto reason = invite->reject_reason() ? *invite->reject_reason() : log::error_text(failure);
        status_.error_occurred(fmt::format("Invite of '{}' failed: {}", invite->participant_name(), reason));
    }
    invite->fail(failure);
}

}  // namespace cedar::invites
