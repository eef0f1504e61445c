#include "engine/cedar_file.h"

#include "async/cancelled.h"
#include "async/settled.h"
#include "config/errors.h"
#include "engine/cedar_file_factory.h"
#include "grid/grove_client.h"
#include "log/log.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include <stdexcept>
#include <system_error>
#include <utility>

namespace cedar::engine {

namespace {

using LocalPtr = std::shared_ptr<snapshot::LocalSnapshot>;

}  // namespace

// The state and input are kept beside the text so that a catcher can tell refusals apart without
// parsing the message.
TransitionRefused::TransitionRefused(const std::string& relpath, FileState state, FileInput input)
    : std::runtime_error(fmt::format("Cannot accept {} for '{}' while {}", to_string(input), relpath,
                                     to_string(state))),
      state_(state),
      input_(input) {}

CedarFile::CedarFile(CedarFileFactory& factory, std::string relpath)
    : factory_(factory),
      relpath_(std::move(relpath)),
      action_(std::make_unique<log::Action>("cedar_file", log::Fields{{"relpath", relpath_}})) {}

// Defined here because the header only forward-declares log::Action, and destroying the unique_ptr
// needs the complete type.
CedarFile::~CedarFile() = default;

std::filesystem::path CedarFile::path() const { return factory_.folder_path() / relpath_; }

// Entry points.

async::Completion<LocalPtr> CedarFile::create_update() {
    auto ex = factory_.executor();
    try {
        auto outcome = deliver(Event{FileInput::local_update});
        if (outcome.snapshot) {
            return *outcome.snapshot;
        }
        // The row ran no output that makes a snapshot, so there is nothing to wait for and the
        // caller gets null.
        return async::Completion<LocalPtr>::ready(ex, LocalPtr());
    } catch (...) {
        return async::Completion<LocalPtr>::failed(ex, std::current_exception());
    }
}

async::Completion<void> CedarFile::found_new_remote(snapshot::RemoteSnapshot snapshot,
                                                    std::shared_ptr<IParticipant> participant) {
    // The version already in conflict is what every poll finds in that participant's
    // directory until someone resolves: nothing to download again.
    if (state_ == FileState::conflicted) {
        for (const auto& conflict : factory_.parts().config.list_conflicts_for(relpath_)) {
            if (conflict.snapshot_cap == snapshot.capability) return when_idle();
        }
    }
    Event event{FileInput::remote_update};
    event.remote = std::move(snapshot);
    event.participant = std::move(participant);
    deliver(event);
    return when_idle();
}

async::Completion<void> CedarFile::local_snapshot_exists(LocalPtr snapshot) {
    auto ex = factory_.executor();
    try {
        Event event{FileInput::existing_local_snapshot};
        event.local = std::move(snapshot);
        auto outcome = deliver(event);
        return outcome.work ? *outcome.work : async::Completion<void>::ready(ex);
    } catch (...) {
        return async::Completion<void>::failed(ex, std::current_exception());
    }
}

async::Completion<LocalPtr> CedarFile::resolve_conflict(Resolution resolution) {
    auto ex = factory_.executor();
    try {
        Event event{FileInput::resolve};
        event.resolution = std::make_shared<const Resolution>(std::move(resolution));
        auto outcome = deliver(event);
        if (outcome.snapshot) {
            return *outcome.snapshot;
        }
        return async::Completion<LocalPtr>::ready(ex, LocalPtr());
    } catch (...) {
        return async::Completion<LocalPtr>::failed(ex, std::current_exception());
    }
}

async::Completion<void> CedarFile::when_idle() const {
    // Hands out a copy of the handle, which done_working completes later through its own copy.
    return working_ ? *working_ : async::Completion<void>::ready(factory_.executor());
}

// Delivery.

CedarFile::Outcome CedarFile::deliver(const Event& event) {
    const auto* row = find_transition(state_, event.input);
    if (row == nullptr) {
        throw TransitionRefused(relpath_, state_, event.input);
    }
    auto old_state = state_;
    state_ = row->next;
    // The fields are built only for a log that is written.
    if (log_transitions_ && log::Logger::instance().enabled()) {
        action_->message("state_transition", {{"old_state", to_string(old_state)},
                                              {"trigger", to_string(event.input)},
                                              {"new_state", to_string(state_)},
                                              {"relpath", relpath_}});
    }
    Outcome outcome;
    run_outputs(*row, event, 0, outcome);
    return outcome;
}

// Requires a machine already owned by a shared_ptr; without an owner the weak reference is empty
// and the event would be dropped. The event moves into the handler, so the caller's copy may die
// at once.
void CedarFile::inject(Event event) {
    // The factory keeps its machines for its whole life; the weak reference only keeps a
    // handler that runs after the factory is gone (a loop still draining) harmless.
    asio::post(factory_.executor(), [weak = weak_from_this(), event = std::move(event)]() {
        if (auto self = weak.lock()) {
            self->deliver_injected(event);
        }
    });
}

void CedarFile::deliver_injected(const Event& event) {
    try {
        // The outcome is dropped because no caller is waiting for it; a queued download reaches
        // its requester through event.result instead.
        deliver(event);
        return;
    } catch (...) {
        // The machine refused an input it produced itself: a fault here, not in the world.
        // End the work rather than leave the working signal set for ever.
        auto error = std::current_exception();
        log_failure("refused_input", error);
        factory_.parts().status.error_occurred(
            fmt::format("Error processing '{}': {}", relpath_, log::error_text(error)));
        // The step may have completed the result before the throw, and a completion is settled
        // once.
        if (event.result && !event.result->done()) {
            auto result = *event.result;
            result.set_exception(error);
        }
    }
    // An error input that is itself refused must not produce another one, so it ends here with the
    // log message above. For other inputs the error is delivered directly, and a second refusal is
    // just logged.
    if (event.input != FileInput::error) {
        try {
            deliver(Event{FileInput::error});
        } catch (...) {
            log_failure("refused_input", std::current_exception());
        }
    }
}

void CedarFile::run_outputs(const FileTransition& row, const Event& event, std::size_t from, Outcome& outcome) {
    const auto& status = factory_.parts().status;
    for (auto i = from; i < row.outputs.size(); ++i) {
        switch (row.outputs[i]) {
            case FileOutput::working:
                working_ = async::Completion<void>(factory_.executor());
                break;
            case FileOutput::done_working:
                done_working();
                break;
            case FileOutput::status_upload_queued:
                status.upload_queued(relpath_);
                break;
            case FileOutput::status_upload_finished:
                status.upload_finished(relpath_);
                break;
            case FileOutput::status_download_queued:
                status.download_queued(relpath_);
                break;
            case FileOutput::status_download_finished:
                status.download_finished(relpath_);
                break;
            case FileOutput::create_local_snapshot:
                create_local_snapshot(outcome);
                break;
            case FileOutput::queue_local_update:
                queue_local_update(outcome);
                break;
            case FileOutput::queue_remote_update:
                queue_remote_update(event, outcome);
                break;
            case FileOutput::check_for_local_work:
                check_for_local_work();
                break;
            case FileOutput::check_for_remote_work:
                check_for_remote_work();
                break;
            case FileOutput::cancel_queued_work:
                cancel_queued_work();
                break;
            case FileOutput::begin_upload:
                begin_upload(event, outcome);
                break;
            case FileOutput::update_personal_dmd_upload:
                spawn_step(update_personal_dmd_upload(event));
                break;
            case FileOutput::begin_download:
                begin_download(event, outcome);
                break;
            case FileOutput::check_ancestor:
                spawn_step(check_ancestor(event));
                break;
            case FileOutput::check_local_update:
                spawn_step(check_local_update(event));
                break;
            case FileOutput::perform_remote_update:
                spawn_step(perform_remote_update(event));
                break;
            case FileOutput::create_resolution_snapshot:
                create_resolution_snapshot(event, outcome);
                break;
            case FileOutput::mark_download_conflict:
                // The outputs after it (the reports, becoming idle) wait until the conflict is
                // in place and recorded, so that an idle machine has finished its work.
                spawn_step(mark_download_conflict(row, event, i + 1));
                return;
        }
    }
}

// Outputs.

void CedarFile::done_working() {
    if (working_) {
        auto signal = std::move(*working_);
        working_.reset();
        factory_.became_idle(shared_from_this());
        factory_.return_work_slot(slot_);
        signal.set_value();
    }
}

void CedarFile::create_local_snapshot(Outcome& outcome) {
    async::Completion<LocalPtr> result(factory_.executor());
    unstarted_ = result;
    spawn_step(snapshot_when_admitted(result));
    outcome.snapshot = result;
}

// The slot is taken before the snapshot is asked for, so that its askers (a scan handing over
// thousands of changed files) wait here while the folder has its fill of files in flight,
// rather than every file waiting with its snapshot made. The snapshot's own coroutine frame is
// made only once the slot is held.
asio::awaitable<void> CedarFile::snapshot_when_admitted(async::Completion<LocalPtr> result) {
    auto refused = co_await wait_for_slot();
    unstarted_.reset();
    if (refused) {
        result.set_exception(refused);
        inject(Event{FileInput::snapshot_failed});
        co_return;
    }
    co_await await_new_snapshot(factory_.parts().snapshots.add_file(path()), std::move(result));
}

asio::awaitable<void> CedarFile::await_new_snapshot(async::Completion<LocalPtr> made, async::Completion<LocalPtr> result) {
    auto end = co_await async::settled(made.wait());
    if (end.error) {
        // The failure is the caller's to see; the machine goes on with whatever is queued.
        log_failure("create_snapshot_failed", end.error);
        result.set_exception(end.error);
        inject(Event{FileInput::snapshot_failed});
        co_return;
    }
    // Copied to the caller first, then moved into the event; the other way round the caller would
    // receive an emptied pointer.
    result.set_value(*end.value);
    Event next{FileInput::snapshot_completed};
    next.local = std::move(*end.value);
    inject(std::move(next));
}

void CedarFile::queue_local_update(Outcome& outcome) {
    if (unstarted_) {
        outcome.snapshot = *unstarted_;
        return;
    }
    async::Completion<LocalPtr> result(factory_.executor());
    outcome.snapshot = result;
    if (placing_) {
        seen_while_placing_.push_back(result);
        return;
    }
    queue_snapshot(result);
}

void CedarFile::queue_snapshot(async::Completion<LocalPtr> result) {
    // The snapshot is made and stored now, in the folder's snapshot queue. The machine keeps a
    // completion of its own so that cancel_queued_work can end it without touching the
    // queue's.
    auto made = factory_.parts().snapshots.add_file(path());
    local_queue_.push_back(result);
    factory_.tasks().spawn([](async::Completion<LocalPtr> made, async::Completion<LocalPtr> result) -> asio::awaitable<void> {
        auto end = co_await async::settled(made.wait());
        if (result.done()) {
            co_return;
        }
        if (end.error) {
            result.set_exception(end.error);
        } else {
            result.set_value(std::move(*end.value));
        }
    }(made, result));
}

// A snapshot equal to one still queued is not queued again and its giver gets a finished
// completion. The entry being downloaded has already left the queue, so it is not compared.
void CedarFile::queue_remote_update(const Event& event, Outcome& outcome) {
    for (const auto& entry : remote_queue_) {
        if (entry.snapshot == *event.remote) {
            outcome.work = async::Completion<void>::ready(factory_.executor());
            return;
        }
    }
    RemoteEntry entry{async::Completion<void>(factory_.executor()), *event.remote, event.participant};
    // Taken before the entry is moved into the queue; both handles refer to the same completion.
    outcome.work = entry.done;
    remote_queue_.push_back(std::move(entry));
}

void CedarFile::check_for_local_work() {
    if (local_queue_.empty()) {
        inject(Event{FileInput::no_upload_work});
        return;
    }
    spawn_step(take_local_work());
}

// Hands over one snapshot per call. With a failed entry, a null one and then S in the queue, the
// first two are skipped and S goes out; anything behind S stays queued for the next check.
asio::awaitable<void> CedarFile::take_local_work() {
    // No local change is accepted in checking_for_local_work, so the queue only shrinks here.
    while (!local_queue_.empty()) {
        auto pending = local_queue_.front();
        local_queue_.pop_front();
        // The snapshot may still be in the making, so this can suspend for a while.
        auto end = co_await async::settled(pending.wait());
        if (end.error) {
            // Its requester has the failure; nothing of it was stored, so there is nothing to
            // upload: take the next one.
            log_failure("queued_snapshot_failed", end.error);
            continue;
        }
        if (*end.value) {
            Event next{FileInput::snapshot_completed};
            next.local = std::move(*end.value);
            inject(std::move(next));
            co_return;
        }
    }
    inject(Event{FileInput::no_upload_work});
}

void CedarFile::check_for_remote_work() {
    if (remote_queue_.empty()) {
        // Work begun in `conflicted` that did not end the conflict returns there.
        const bool conflicted = !factory_.parts().config.list_conflicts_for(relpath_).empty();
        inject(Event{conflicted ? FileInput::still_conflicted : FileInput::no_download_work});
        return;
    }
    auto entry = std::move(remote_queue_.front());
    remote_queue_.pop_front();
    Event next{FileInput::queued_download};
    next.remote = std::move(entry.snapshot);
    next.participant = std::move(entry.participant);
    next.result = std::move(entry.done);
    inject(std::move(next));
}

void CedarFile::cancel_queued_work() {
    // Local snapshots already made stay stored; they are uploaded after the next start.
    for (auto& pending : local_queue_) {
        if (!pending.done()) {
            pending.cancel();
        }
    }
    local_queue_.clear();
    for (auto& pending : std::exchange(seen_while_placing_, {})) {
        pending.cancel();
    }
    placing_ = false;
    for (auto& entry : remote_queue_) {
        if (!entry.done.done()) {
            entry.done.cancel();
        }
    }
    remote_queue_.clear();
}

void CedarFile::begin_upload(const Event& event, Outcome& outcome) {
    auto done = event.result ? *event.result : async::Completion<void>(factory_.executor());
    outcome.work = done;
    if (!event.local) {
        step_failed(std::make_exception_ptr(std::logic_error("An upload was begun without a snapshot")));
        done.set_value();
        return;
    }
    spawn_step(upload_when_admitted(event.local, done));
}

void CedarFile::begin_download(const Event& event, Outcome& outcome) {
    auto done = event.result ? *event.result : async::Completion<void>(factory_.executor());
    outcome.work = done;
    spawn_step(download_when_admitted(event, done));
}

asio::awaitable<std::exception_ptr> CedarFile::wait_for_slot() {
    if (slot_.holds()) {
        co_return nullptr;
    }
    auto taken = co_await async::settled(factory_.take_work_slot());
    if (taken.error && !async::is_cancellation(taken.error)) {
        std::rethrow_exception(taken.error);
    }
    if (!taken.error) {
        slot_ = std::move(*taken.value);
    }
    co_return taken.error;
}

void CedarFile::cancelled_waiting(std::exception_ptr error, LocalPtr local,
                                  const std::optional<snapshot::RemoteSnapshot>& remote) {
    log_failure("error", error);
    factory_.parts().status.error_occurred(fmt::format("Cancelled: {}", relpath_));
    Event next{FileInput::cancel};
    next.local = std::move(local);
    next.remote = remote;
    inject(std::move(next));
}

// The transfer's own coroutine frame is made only once a slot is held: waiting machines hold
// no more than their input.
asio::awaitable<void> CedarFile::upload_when_admitted(LocalPtr snapshot, async::Completion<void> done) {
    // Named, not awaited inside the condition: g++ 12 miscompiles a co_await there.
    auto refused = co_await wait_for_slot();
    if (refused) {
        cancelled_waiting(refused, std::move(snapshot), std::nullopt);
        done.set_value();
        co_return;
    }
    co_await upload_snapshot(std::move(snapshot), std::move(done));
}

asio::awaitable<void> CedarFile::download_when_admitted(Event event, async::Completion<void> done) {
    auto refused = co_await wait_for_slot();
    if (refused) {
        cancelled_waiting(refused, nullptr, event.remote);
        done.set_value();
        co_return;
    }
    co_await download_snapshot(std::move(event), std::move(done));
}

// Helpers of the coroutines.

void CedarFile::spawn_step(asio::awaitable<void> step) { factory_.tasks().spawn(guarded(std::move(step))); }

asio::awaitable<void> CedarFile::guarded(asio::awaitable<void> step) {
    // Turns an exception into a value, so a failing step reaches step_failed here instead of
    // escaping into the task group.
    auto end = co_await async::settled(std::move(step));
    if (end.error) {
        step_failed(end.error);
    }
}

void CedarFile::step_failed(std::exception_ptr error) {
    log_failure("error", error);
    // A cancellation outside the retry loop changes just the reported text; the machine still gets
    // error, whereas retry_until_done gives cancel.
    if (async::is_cancellation(error)) {
        factory_.parts().status.error_occurred(fmt::format("Cancelled: {}", relpath_));
    } else {
        factory_.parts().status.error_occurred(
            fmt::format("Error processing '{}': {}", relpath_, log::error_text(error)));
    }
    inject(Event{FileInput::error});
}

// The retry policy.

const CedarFile::Retrying CedarFile::uploading{
    "upload_failed", [](const CedarFile& file, const std::exception_ptr& error) {
        return fmt::format("Error uploading {}: {}", file.relpath_, log::error_text(error));
    }};
const CedarFile::Retrying CedarFile::linking_upload{
    "update_personal_dmd_failed", [](const CedarFile&, const std::exception_ptr& error) {
        return fmt::format("Error updating personal DMD: {}", log::error_text(error));
    }};
const CedarFile::Retrying CedarFile::downloading{
    "download_failed", [](const CedarFile& file, const std::exception_ptr&) {
        // The cause is left out of the report; it is found in the download_failed log message.
        return fmt::format("Failed to download snapshot for '{}'.", file.relpath_);
    }};
// Both links update the personal directory, so they share the log type and the report.
const CedarFile::Retrying CedarFile::linking_download = CedarFile::linking_upload;

asio::awaitable<std::pair<CedarFile::Attempt, std::exception_ptr>> CedarFile::attempt(asio::awaitable<void> operation) {
    auto [error] = co_await async::settled(std::move(operation));
    if (!error) {
        co_return std::pair{Attempt::succeeded, std::exception_ptr()};
    }
    // Tested first, so that a cancellation is not taken for a failure worth retrying.
    if (async::is_cancellation(error)) {
        co_return std::pair{Attempt::cancelled, error};
    }
    // A refusal by the node and a snapshot that cannot be valid do not change with time: a
    // peer's snapshot naming content the node refuses would otherwise keep this machine busy
    // for ever, and with it every poll, which waits for the machines it handed work to.
    bool invalid = false;
    try {
        // Rethrown to sort it by type; any other exception falls into the empty handler and leaves
        // invalid false.
        std::rethrow_exception(error);
    } catch (const std::invalid_argument&) {
        invalid = true;
    } catch (...) {
    }
    if (invalid || grid::is_refused_by_node(error)) {
        co_return std::pair{Attempt::refused, error};
    }
    co_return std::pair{Attempt::failed, error};
}

// Takes a function rather than an awaitable because a coroutine runs once: each attempt needs a
// new one. If the first attempt fails and the second succeeds, there is one log message, one
// report and one wait, and the result is true. The event is held by reference, so the caller's
// frame must keep it until this ends.
asio::awaitable<bool> CedarFile::retry_until_done(const Retrying& what, const Event& event,
                                                  std::function<asio::awaitable<void>()> step) {
    const auto& status = factory_.parts().status;
    auto delays = factory_.new_delays();
    for (;;) {
        auto [end, error] = co_await attempt(step());
        if (end == Attempt::succeeded) {
            co_return true;
        }
        log_failure(what.log_type, error);
        // A cancelled attempt skips the report and the wait and goes straight to the cancellation
        // below.
        if (end != Attempt::cancelled) {
            status.error_occurred(what.report(*this, error));
            if (end == Attempt::refused) {
                inject(Event{FileInput::error});
                co_return false;
            }
            // The wait also runs through attempt, so a cancellation during the delay arrives as a
            // value and ends the loop like a cancelled operation.
            auto [waited, wait_error] = co_await attempt(factory_.retry_wait(delays.next()));
            if (waited == Attempt::succeeded) {
                continue;
            }
            if (waited != Attempt::cancelled) {
                // A wait that fails for another reason is not retried; the exception leaves
                // through the calling step to guarded, which gives the error input.
                std::rethrow_exception(wait_error);
            }
        }
        status.error_occurred(fmt::format("Cancelled: {}", relpath_));
        // Carries just the two snapshots; a staged path or participant of the original event is
        // not passed on.
        Event next{FileInput::cancel};
        next.local = event.local;
        next.remote = event.remote;
        inject(std::move(next));
        co_return false;
    }
}

void CedarFile::log_failure(const char* type, const std::exception_ptr& error) {
    action_->message(type, {{"error", log::error_type(error)}, {"reason", log::error_text(error)}});
}

void CedarFile::remove_stash_file(const snapshot::LocalSnapshot& snapshot) {
    // An in-place snapshot's content is the user's file, never removed here.
    if (!snapshot.content_path || snapshot.in_place) {
        return;
    }
    std::error_code ec;
    std::filesystem::remove(*snapshot.content_path, ec);
    if (ec) {
        factory_.parts().status.error_occurred(
            fmt::format("Failed to remove cache file '{}': {}", snapshot.content_path->string(), ec.message()));
    }
}

bool CedarFile::still_stored(const snapshot::LocalSnapshot& snapshot) const {
    // The store keeps one line of snapshots per path, the youngest and its local parents: a
    // stored snapshot of the path is on it.
    return factory_.parts().config.is_local_snapshot_stored(snapshot);
}


}  // namespace cedar::engine
