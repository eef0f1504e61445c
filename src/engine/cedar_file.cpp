#include "engine/cedar_file.h"

#include "async/cancelled.h"
#include "config/errors.h"
#include "engine/cedar_file_factory.h"
#include "grid/grove_client.h"
#include "log/log.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace cedar::engine {

namespace {

using LocalPtr = std::shared_ptr<snapshot::LocalSnapshot>;

// Two reads of the same snapshot capability give snapshots equal in every field.
bool same_snapshot(const snapshot::RemoteSnapshot& a, const snapshot::RemoteSnapshot& b) {
    return a.relpath == b.relpath && a.author == b.author && a.metadata == b.metadata &&
           a.capability == b.capability && a.parents_raw == b.parents_raw && a.content_cap == b.content_cap &&
           a.metadata_cap == b.metadata_cap;
}

// The snapshot's "modification_time", in whole seconds (another implementation may write a
// fraction).
std::int64_t modification_time(const snapshot::RemoteSnapshot& snapshot) {
    const auto& value = snapshot.metadata.at("modification_time");
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    // A time outside what a signed 64-bit count holds cannot be converted (and names no real
    // moment); it is refused like a time that is not a number.
    if (value.is_number() && std::isfinite(value.get<double>()) && std::fabs(value.get<double>()) < 9.0e18) {
        return static_cast<std::int64_t>(value.get<double>());
    }
    throw std::invalid_argument("The snapshot's modification_time is not a number");
}

// The node answered that it holds no such object.
bool is_missing_on_node(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const grid::GroveAPIError& failure) {
        return failure.code == 404;
    } catch (...) {
        return false;
    }
}

bool all_null(const fs::PathState& state) { return !state.size && !state.mtime_ns && !state.ctime_ns; }

// Whether the local entry is already what the download would make of it: gone for a deletion,
// or a regular file with the staged content's bytes.
bool already_in_place(const std::filesystem::path& path, const fs::PathInfo& local,
                      const std::optional<std::filesystem::path>& staged) {
    if (!staged) {
        return !local.exists;
    }
    if (!local.state || !local.state->size) {
        return false;
    }
    std::error_code ec;
    const auto staged_size = std::filesystem::file_size(*staged, ec);
    if (ec || static_cast<std::int64_t>(staged_size) != *local.state->size) {
        return false;
    }
    // Only read, to compare: nothing is written through this path.
    std::ifstream a(path, std::ios::binary);
    std::ifstream b(*staged, std::ios::binary);
    std::vector<char> x(64 * 1024), y(64 * 1024);
    while (a && b) {
        a.read(x.data(), static_cast<std::streamsize>(x.size()));
        b.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (a.gcount() != b.gcount() || !std::equal(x.begin(), x.begin() + a.gcount(), y.begin())) {
            return false;
        }
    }
    return a.eof() && b.eof();
}

}  // namespace

TransitionRefused::TransitionRefused(const std::string& relpath, FileState state, FileInput input)
    : std::runtime_error(fmt::format("Cannot accept {} for '{}' while {}", to_string(input), relpath,
                                     to_string(state))),
      state_(state),
      input_(input) {}

CedarFile::CedarFile(CedarFileFactory& factory, std::filesystem::path path, std::string relpath)
    : factory_(factory),
      path_(std::move(path)),
      relpath_(std::move(relpath)),
      action_(std::make_unique<log::Action>("cedar_file", log::Fields{{"relpath", relpath_}})) {}

CedarFile::~CedarFile() = default;

// Entry points.

async::Completion<LocalPtr> CedarFile::create_update() {
    auto ex = factory_.executor();
    try {
        auto outcome = deliver(Event{FileInput::local_update});
        if (outcome.snapshot) {
            return *outcome.snapshot;
        }
        return async::Completion<LocalPtr>::ready(ex, LocalPtr());
    } catch (...) {
        return async::Completion<LocalPtr>::failed(ex, std::current_exception());
    }
}

async::Completion<void> CedarFile::found_new_remote(snapshot::RemoteSnapshot snapshot,
                                                    std::shared_ptr<IParticipant> participant) {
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

async::Completion<void> CedarFile::when_idle() const {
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
    if (log_transitions_) {
        action_->message("state_transition", {{"old_state", to_string(old_state)},
                                              {"trigger", to_string(event.input)},
                                              {"new_state", to_string(state_)},
                                              {"relpath", relpath_}});
    }
    Outcome outcome;
    run_outputs(*row, event, 0, outcome);
    return outcome;
}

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
        deliver(event);
        return;
    } catch (...) {
        // The machine refused an input it produced itself: a fault here, not in the world.
        // End the work rather than leave the working signal set for ever.
        auto error = std::current_exception();
        log_failure("refused_input", error);
        factory_.parts().status.error_occurred(
            fmt::format("Error processing '{}': {}", relpath_, log::error_text(error)));
        if (event.result && !event.result->done()) {
            auto result = *event.result;
            result.set_exception(error);
        }
    }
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
        signal.set_value();
    }
}

void CedarFile::create_local_snapshot(Outcome& outcome) {
    async::Completion<LocalPtr> result(factory_.executor());
    spawn_step(await_new_snapshot(factory_.parts().snapshots.add_file(path_), result));
    outcome.snapshot = result;
}

asio::awaitable<void> CedarFile::await_new_snapshot(async::Completion<LocalPtr> made, async::Completion<LocalPtr> result) {
    std::exception_ptr error;
    try {
        auto snapshot = co_await made.wait();
        result.set_value(snapshot);
        Event next{FileInput::snapshot_completed};
        next.local = std::move(snapshot);
        inject(std::move(next));
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    // The failure is the caller's to see; the machine goes on with whatever is queued.
    log_failure("create_snapshot_failed", error);
    result.set_exception(error);
    inject(Event{FileInput::snapshot_failed});
}

void CedarFile::queue_local_update(Outcome& outcome) {
    // The snapshot is made and stored now, in the folder's snapshot queue. The machine keeps a
    // completion of its own so that cancel_queued_work can end it without touching the
    // queue's.
    auto made = factory_.parts().snapshots.add_file(path_);
    async::Completion<LocalPtr> result(factory_.executor());
    local_queue_.push_back(result);
    factory_.tasks().spawn([](async::Completion<LocalPtr> made, async::Completion<LocalPtr> result) -> asio::awaitable<void> {
        std::exception_ptr error;
        try {
            auto snapshot = co_await made.wait();
            if (!result.done()) {
                result.set_value(std::move(snapshot));
            }
            co_return;
        } catch (...) {
            error = std::current_exception();
        }
        if (!result.done()) {
            result.set_exception(error);
        }
    }(made, result));
    outcome.snapshot = result;
}

void CedarFile::queue_remote_update(const Event& event, Outcome& outcome) {
    for (const auto& entry : remote_queue_) {
        if (same_snapshot(entry.snapshot, *event.remote)) {
            outcome.work = async::Completion<void>::ready(factory_.executor());
            return;
        }
    }
    RemoteEntry entry{async::Completion<void>(factory_.executor()), *event.remote, event.participant};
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

asio::awaitable<void> CedarFile::take_local_work() {
    // No local change is accepted in checking_for_local_work, so the queue only shrinks here.
    while (!local_queue_.empty()) {
        auto pending = local_queue_.front();
        local_queue_.pop_front();
        std::exception_ptr error;
        try {
            auto snapshot = co_await pending.wait();
            if (snapshot) {
                Event next{FileInput::snapshot_completed};
                next.local = std::move(snapshot);
                inject(std::move(next));
                co_return;
            }
        } catch (...) {
            error = std::current_exception();
        }
        // Its requester has the failure; nothing of it was stored, so there is nothing to
        // upload: take the next one.
        log_failure("queued_snapshot_failed", error);
    }
    inject(Event{FileInput::no_upload_work});
}

void CedarFile::check_for_remote_work() {
    if (remote_queue_.empty()) {
        inject(Event{FileInput::no_download_work});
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
    spawn_step(upload_snapshot(event.local, done));
}

void CedarFile::begin_download(const Event& event, Outcome& outcome) {
    auto done = event.result ? *event.result : async::Completion<void>(factory_.executor());
    outcome.work = done;
    spawn_step(download_snapshot(event, done));
}

// Helpers of the coroutines.

void CedarFile::spawn_step(asio::awaitable<void> step) { factory_.tasks().spawn(guarded(std::move(step))); }

asio::awaitable<void> CedarFile::guarded(asio::awaitable<void> step) {
    std::exception_ptr error;
    try {
        co_await std::move(step);
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    step_failed(error);
}

void CedarFile::step_failed(std::exception_ptr error) {
    log_failure("error", error);
    if (async::is_cancellation(error)) {
        factory_.parts().status.error_occurred(fmt::format("Cancelled: {}", relpath_));
    } else {
        factory_.parts().status.error_occurred(
            fmt::format("Error processing '{}': {}", relpath_, log::error_text(error)));
    }
    inject(Event{FileInput::error});
}

void CedarFile::operation_cancelled(const Event& event) {
    factory_.parts().status.error_occurred(fmt::format("Cancelled: {}", relpath_));
    Event next{FileInput::cancel};
    next.local = event.local;
    next.remote = event.remote;
    inject(std::move(next));
}

asio::awaitable<bool> CedarFile::wait_before_retry(RetryDelays& delays) {
    std::exception_ptr error;
    try {
        co_await factory_.retry_wait(delays.next());
        co_return true;
    } catch (...) {
        error = std::current_exception();
    }
    if (async::is_cancellation(error)) {
        co_return false;
    }
    std::rethrow_exception(error);
}

void CedarFile::log_failure(const char* type, const std::exception_ptr& error) {
    action_->message(type, {{"error", log::error_type(error)}, {"reason", log::error_text(error)}});
}

void CedarFile::remove_stash_file(const snapshot::LocalSnapshot& snapshot) {
    if (!snapshot.content_path) {
        return;
    }
    std::error_code ec;
    std::filesystem::remove(*snapshot.content_path, ec);
    if (ec) {
        factory_.parts().status.error_occurred(
            fmt::format("Failed to remove cache file '{}': {}", snapshot.content_path->string(), ec.message()));
    }
}

// Uploading.

namespace {

// The snapshot and its stored local ancestors, oldest first, each with its local parents as
// they are linked now. Publishing takes each ancestor out of its child's `parents_local` as
// soon as it is on the grid; the links are put back before a new attempt (so that a retry
// names every parent) and before the ancestors are removed from the store (which finds them
// through those links).
std::vector<std::pair<LocalPtr, std::vector<LocalPtr>>> capture_chain(const LocalPtr& snapshot) {
    std::vector<std::pair<LocalPtr, std::vector<LocalPtr>>> chain;
    std::unordered_set<const snapshot::LocalSnapshot*> seen;
    std::function<void(const LocalPtr&)> visit = [&](const LocalPtr& s) {
        if (!seen.insert(s.get()).second) {
            return;
        }
        for (const auto& parent : s->parents_local) {
            visit(parent);
        }
        chain.emplace_back(s, s->parents_local);
    };
    visit(snapshot);
    return chain;
}

void restore_links(const std::vector<std::pair<LocalPtr, std::vector<LocalPtr>>>& chain) {
    for (const auto& [snapshot, parents] : chain) {
        snapshot->parents_local = parents;
    }
}

}  // namespace

asio::awaitable<void> CedarFile::upload_snapshot(LocalPtr snapshot, async::Completion<void> done) {
    const auto& parts = factory_.parts();
    auto chain = capture_chain(snapshot);
    auto delays = factory_.new_delays();
    Event event{FileInput::upload_completed};
    event.local = snapshot;
    for (;;) {
        std::exception_ptr error;
        try {
            auto remote = co_await parts.uploader.upload_snapshot(snapshot).wait();
            snapshot->remote_snapshot = remote;
            parts.cache.record_snapshot(remote);
            event.chain = std::move(chain);
            inject(std::move(event));
            done.set_value();
            co_return;
        } catch (...) {
            error = std::current_exception();
        }
        log_failure("upload_failed", error);
        if (async::is_cancellation(error)) {
            operation_cancelled(event);
            done.set_value();
            co_return;
        }
        parts.status.error_occurred(fmt::format("Error uploading {}: {}", relpath_, log::error_text(error)));
        if (!co_await wait_before_retry(delays)) {
            operation_cancelled(event);
            done.set_value();
            co_return;
        }
        restore_links(chain);
    }
}

asio::awaitable<void> CedarFile::update_personal_dmd_upload(Event event) {
    const auto& parts = factory_.parts();
    const auto& snapshot = event.local;
    if (!snapshot || !snapshot->remote_snapshot) {
        throw std::logic_error("The uploaded snapshot has no remote snapshot");
    }
    const auto remote = *snapshot->remote_snapshot;
    auto delays = factory_.new_delays();
    for (;;) {
        std::exception_ptr error;
        try {
            co_await parts.writer.update_snapshot(relpath_, remote.capability);
            // Stored local ancestors were published together with the snapshot (the uploader
            // publishes unpublished parents first), so all of them leave the store, oldest
            // first as the store expects. Each removal makes the removed snapshot's child name
            // `remote` as its parent; every such child but the last is removed right after,
            // and the last (a newer local change, if any) rightly names the uploaded snapshot.
            // Each snapshot leaves the store before its stash file goes: a process killed
            // between the two then leaves a stray stash file (removed at the next start), never
            // a stored snapshot whose content is gone, which could not be uploaded again.
            restore_links(event.chain);
            for (const auto& [stored, parents] : event.chain) {
                try {
                    parts.config.delete_local_snapshot(*stored, remote);
                } catch (const config::NotFound&) {
                    // Removed by an earlier attempt.
                }
                remove_stash_file(*stored);
            }
            if (event.chain.empty()) {
                parts.config.delete_local_snapshot(*snapshot, remote);
                remove_stash_file(*snapshot);
            }
            Event next{FileInput::personal_dmd_updated};
            next.local = snapshot;
            inject(std::move(next));
            co_return;
        } catch (...) {
            error = std::current_exception();
        }
        log_failure("update_personal_dmd_failed", error);
        if (async::is_cancellation(error)) {
            operation_cancelled(event);
            co_return;
        }
        parts.status.error_occurred(fmt::format("Error updating personal DMD: {}", log::error_text(error)));
        if (!co_await wait_before_retry(delays)) {
            operation_cancelled(event);
            co_return;
        }
    }
}

// Downloading.

asio::awaitable<void> CedarFile::download_snapshot(Event event, async::Completion<void> done) {
    const auto& parts = factory_.parts();
    const auto& remote = *event.remote;
    auto delays = factory_.new_delays();
    for (;;) {
        std::exception_ptr error;
        try {
            std::optional<std::filesystem::path> staged;
            if (!remote.is_delete()) {
                auto slot = co_await factory_.download_slots().acquire();
                parts.status.download_started(relpath_);
                staged = co_await parts.filesystem.download_content_to_staging(remote.relpath, *remote.content_cap,
                                                                               parts.grove_client);
            }
            Event next{FileInput::download_completed};
            next.remote = remote;
            next.staged_path = std::move(staged);
            next.participant = event.participant;
            inject(std::move(next));
            done.set_value();
            co_return;
        } catch (...) {
            error = std::current_exception();
        }
        log_failure("download_failed", error);
        if (async::is_cancellation(error)) {
            operation_cancelled(event);
            done.set_value();
            co_return;
        }
        parts.status.error_occurred(fmt::format("Failed to download snapshot for '{}'.", relpath_));
        // Content the node does not hold does not appear by waiting (a snapshot can name
        // content that was never stored): retrying for ever would keep this machine busy, and
        // with it every poll, which waits for the machines it handed work to. The file fails
        // like any other hopeless step.
        if (is_missing_on_node(error)) {
            inject(Event{FileInput::error});
            done.set_value();
            co_return;
        }
        if (!co_await wait_before_retry(delays)) {
            operation_cancelled(event);
            done.set_value();
            co_return;
        }
    }
}

asio::awaitable<void> CedarFile::check_ancestor(Event event) {
    const auto& parts = factory_.parts();
    const auto& remote = *event.remote;
    std::optional<grid::Capability> current;
    try {
        current = parts.config.get_remotesnapshot(relpath_);
    } catch (const config::NotFound&) {
    }
    Event next{FileInput::ancestor_matches};
    next.remote = remote;
    next.staged_path = event.staged_path;
    next.participant = event.participant;
    if (!current || co_await parts.cache.is_ancestor_of(*current, remote.capability)) {
        // Theirs descends from ours: take it.
    } else if (co_await parts.cache.is_ancestor_of(remote.capability, *current)) {
        // We have something newer already: drop it.
        next.input = FileInput::ancestor_we_are_newer;
    } else {
        action_->message("ancestor_mismatch");
        next.input = FileInput::ancestor_mismatch;
    }
    inject(std::move(next));
}

asio::awaitable<void> CedarFile::check_local_update(Event event) {
    const auto& parts = factory_.parts();
    Event next{FileInput::download_mismatch};
    next.remote = event.remote;
    next.staged_path = event.staged_path;
    next.participant = event.participant;

    // A stored local snapshot is a local change that is not on the grid yet (accepted while
    // this download ran, or stored before a restart and not offered yet): both sides changed
    // the file, which is a conflict. The local file and its snapshot stay as they are.
    bool stored = false;
    try {
        parts.config.get_local_snapshot(relpath_);
        stored = true;
    } catch (const config::NotFound&) {
    }
    if (stored) {
        action_->message("local_snapshot_pending");
        inject(std::move(next));
        co_return;
    }

    std::optional<fs::PathState> expected;
    try {
        auto recorded = parts.config.get_currentsnapshot_pathstate(relpath_);
        // The current version is a deletion when all three are null.
        if (!all_null(recorded)) {
            expected = recorded;
        }
    } catch (const config::NotFound&) {
    }
    auto actual = fs::get_pathinfo(path_);
    if (expected ? actual.state == expected : !actual.exists) {
        next.input = FileInput::download_matches;
        next.local_pathstate = expected ? actual.state : std::nullopt;
    } else if (already_in_place(path_, actual, event.staged_path)) {
        // The folder already holds this very version: a process killed after writing it into
        // the folder and before recording it leaves exactly this. Nothing local is lost by
        // writing it again, so it is no conflict.
        action_->message("download_already_in_place");
        next.input = FileInput::download_matches;
        next.local_pathstate = actual.state;
    }
    inject(std::move(next));
}

asio::awaitable<void> CedarFile::perform_remote_update(Event event) {
    const auto& parts = factory_.parts();
    const auto& remote = *event.remote;
    if (!remote.is_delete() && !event.staged_path) {
        throw std::logic_error("A download without staged content");
    }

    std::optional<fs::PathState> new_state;
    std::exception_ptr write_error;
    try {
        // Recorded before the folder changes: a start after a kill in between then takes what
        // it finds in place for this download, not for a local change (crash_leftovers.h).
        parts.config.store_pending_placement(
            relpath_, remote,
            remote.is_delete() ? std::nullopt
                               : std::optional(expected_placed_state(*event.staged_path, modification_time(remote))));
        if (remote.is_delete()) {
            co_await parts.filesystem.mark_delete(relpath_, event.local_pathstate);
        } else {
            new_state = co_await parts.filesystem.mark_overwrite(relpath_, modification_time(remote),
                                                                 *event.staged_path, event.local_pathstate);
        }
    } catch (...) {
        write_error = std::current_exception();
    }
    if (write_error) {
        try {
            std::rethrow_exception(write_error);
        } catch (const BackupRetainedError& e) {
            // The local content that appeared meanwhile survives: beside the new content, in
            // the set-aside file that the conflict step moves to the conflict name, or, for a
            // refused deletion, in place, with nothing to move.
            log_failure("backup_retained", write_error);
            parts.status.error_occurred(fmt::format("Unexpected content in '{}': {}", relpath_, e.what()));
            Event next{FileInput::download_mismatch};
            next.remote = remote;
            if (!e.kept_in_place) next.staged_path = e.path;
            next.participant = event.participant;
            inject(std::move(next));
            co_return;
        } catch (const std::system_error& e) {
            if (remote.is_delete()) throw;
            log_failure("overwrite_failed", write_error);
            parts.status.error_occurred(fmt::format("Failed to overwrite file '{}': {}", relpath_, e.what()));
            Event next{FileInput::fatal_error_download};
            next.remote = remote;
            inject(std::move(next));
            co_return;
        }
    }
    parts.config.store_downloaded_snapshot(relpath_, remote, new_state);

    // This device adopts the other participant's snapshot: its personal directory names it.
    auto delays = factory_.new_delays();
    for (;;) {
        std::exception_ptr error;
        try {
            co_await parts.writer.update_snapshot(relpath_, remote.capability);
            parts.config.store_currentsnapshot_state(relpath_, new_state);
            Event next{FileInput::personal_dmd_updated};
            next.remote = remote;
            inject(std::move(next));
            co_return;
        } catch (...) {
            error = std::current_exception();
        }
        log_failure("update_personal_dmd_failed", error);
        if (async::is_cancellation(error)) {
            operation_cancelled(event);
            co_return;
        }
        parts.status.error_occurred(fmt::format("Error updating personal DMD: {}", log::error_text(error)));
        if (!co_await wait_before_retry(delays)) {
            operation_cancelled(event);
            co_return;
        }
    }
}

asio::awaitable<void> CedarFile::mark_download_conflict(const FileTransition& row, Event event, std::size_t next) {
    const auto& parts = factory_.parts();
    const auto& remote = *event.remote;
    const auto& name = event.participant ? event.participant->name() : remote.author.name();
    // A deletion has no content to place; the conflict is still recorded.
    if (event.staged_path) {
        co_await parts.filesystem.mark_conflict(relpath_, fmt::format("{}.conflict-{}", relpath_, name),
                                                *event.staged_path);
    }
    parts.config.add_conflict(remote);
    Outcome ignored;
    run_outputs(row, event, next, ignored);
}

}  // namespace cedar::engine
