// The machine's download side: fetching another participant's snapshot into staging,
// comparing its ancestry with ours, the last-minute check of the local file, and writing it
// into the folder, recording and linking it; or placing it beside the file as a conflict.
#include "engine/cedar_file.h"

#include "async/settled.h"
#include "config/errors.h"
#include "engine/cedar_file_factory.h"
#include "engine/conflict_files.h"
#include "engine/filesystem_content.h"
#include "engine/remote_snapshot_cache.h"
#include "log/log.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace cedar::engine {

namespace {

bool all_null(const fs::PathState& state) { return !state.size && !state.mtime_ns && !state.ctime_ns; }

// A gap in a history that will not close (a parent the node does not hold, or refuses)
// cannot show either version to descend from the other: the machine then sees them as
// diverged and keeps both, rather than failing the path for good. A gap that may close (the
// node failing) still fails the check.
asio::awaitable<bool> descends_from(ISnapshotAncestry& ancestry, const grid::Capability& target,
                                    const grid::Capability& child) {
    std::exception_ptr failure;
    try {
        co_return co_await ancestry.is_ancestor_of(target, child);
    } catch (const AncestorUnreadable&) {
        failure = std::current_exception();
    }
    if (is_permanent_read_failure(failure)) co_return false;
    std::rethrow_exception(failure);
}

}  // namespace

asio::awaitable<void> CedarFile::download_snapshot(Event event, async::Completion<void> done) {
    const auto& parts = factory_.parts();
    const auto& remote = *event.remote;
    std::optional<std::filesystem::path> staged;
    std::function<asio::awaitable<void>()> step = [&]() -> asio::awaitable<void> {
        if (!remote.is_delete()) {
            // A small file is read whole, in one of the client's batched reads, and holds no
            // stream: only the machines in flight bound it, so that a batch carries as many
            // reads as there are machines waiting for one.
            async::Semaphore::Permit slot;
            if (remote.content_cap->size() > grid::GroveClient::max_batched_read) {
                slot = co_await factory_.download_slots().acquire();
            }
            parts.status.download_started(relpath_);
            staged = co_await parts.filesystem.download_content_to_staging(remote.relpath, *remote.content_cap,
                                                                           parts.grove_client);
        }
    };
    if (co_await retry_until_done(downloading, event, std::move(step))) {
        Event next{FileInput::download_completed};
        next.remote = std::move(event.remote);
        next.staged_path = std::move(staged);
        next.participant = event.participant;
        inject(std::move(next));
    }
    done.set_value();
}

asio::awaitable<void> CedarFile::check_ancestor(Event event) {
    const auto& parts = factory_.parts();
    auto current = parts.config.find_remotesnapshot(relpath_);
    Event next{FileInput::ancestor_matches};
    // Moved, not copied: a snapshot is a few dozen allocations, and each step hands it on.
    next.remote = std::move(event.remote);
    const auto& remote = *next.remote;
    next.staged_path = event.staged_path;
    next.participant = event.participant;
    if (auto conflicts = parts.config.list_conflicts_for(relpath_); !conflicts.empty()) {
        switch (co_await lineage_against_conflicts(remote, conflicts)) {
            case Lineage::descends:
                // A resolution made elsewhere: take it, and the conflict ends with it.
                break;
            case Lineage::known:
                next.input = FileInput::ancestor_we_are_newer;
                break;
            case Lineage::diverged:
                action_->message("ancestor_mismatch");
                next.input = FileInput::ancestor_mismatch;
                break;
        }
    } else if (!current || co_await descends_from(parts.cache, *current, remote.capability)) {
        // Theirs descends from ours: take it.
    } else if (co_await descends_from(parts.cache, remote.capability, *current)) {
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
    next.remote = std::move(event.remote);
    next.staged_path = event.staged_path;
    next.participant = event.participant;

    // A stored local snapshot is a local change that is not on the grid yet (accepted while
    // this download ran, or stored before a restart and not offered yet): both sides changed
    // the file, which is a conflict. The local file and its snapshot stay as they are.
    if (parts.config.has_local_snapshot(relpath_)) {
        action_->message("local_snapshot_pending");
        inject(std::move(next));
        co_return;
    }

    std::optional<fs::PathState> expected;
    // The current version is a deletion when all three are null.
    if (auto recorded = parts.config.find_currentsnapshot_pathstate(relpath_); recorded && !all_null(*recorded)) {
        expected = recorded;
    }
    auto actual = fs::get_pathinfo(path());
    if (expected ? actual.state == expected : !actual.exists) {
        next.input = FileInput::download_matches;
        next.local_pathstate = expected ? actual.state : std::nullopt;
    } else if (already_in_place(path(), actual, event.staged_path)) {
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
    auto place = [&]() -> asio::awaitable<std::optional<fs::PathState>> {
        // Recorded durably before the folder changes: a start after a kill or a power cut in
        // between then takes what it finds in place for this download, not for a local change
        // (engine/crash_leftovers.h). The downloads placed meanwhile share one transaction and
        // one flush.
        const auto placed_state =
            remote.is_delete() ? std::nullopt
                               : std::optional(expected_placed_state(*event.staged_path, snapshot::modification_time(remote)));
        co_await parts.config.store_pending_placement_durably(relpath_, remote, placed_state);
        if (remote.is_delete()) {
            co_await parts.filesystem.mark_delete(relpath_, event.local_pathstate);
            co_return std::nullopt;
        }
        co_return co_await parts.filesystem.mark_overwrite(relpath_, snapshot::modification_time(remote), *event.staged_path,
                                                           event.local_pathstate);
    };
    placing_ = true;
    auto placed = co_await async::settled(place());
    if (const auto& write_error = placed.error) {
        settle_changes_seen_while_placing();
        try {
            std::rethrow_exception(write_error);
        } catch (const BackupRetainedError& e) {
            // The local content that appeared meanwhile survives: beside the new content, in
            // the set-aside file that the conflict step moves to the conflict name, or, for a
            // refused deletion, in place, with nothing to move.
            log_failure("backup_retained", write_error);
            parts.status.error_occurred(fmt::format("Unexpected content in '{}': {}", relpath_, e.what()));
            Event next{FileInput::download_mismatch};
            next.remote = std::move(event.remote);
            if (!e.kept_in_place) next.staged_path = e.path;
            next.participant = event.participant;
            inject(std::move(next));
            co_return;
        } catch (const std::system_error& e) {
            if (remote.is_delete()) throw;
            log_failure("overwrite_failed", write_error);
            parts.status.error_occurred(fmt::format("Failed to overwrite file '{}': {}", relpath_, e.what()));
            Event next{FileInput::fatal_error_download};
            next.remote = std::move(event.remote);
            inject(std::move(next));
            co_return;
        }
    }
    const auto new_state = *placed.value;
    // Taken while conflicted, it descends from every conflicting version (check_ancestor): the
    // conflict ends as it is recorded, and the conflict files it made go.
    auto conflicts = parts.config.list_conflicts_for(relpath_);
    if (conflicts.empty()) {
        co_await parts.config.store_downloaded_snapshot_in_batch(relpath_, remote, new_state);
    } else {
        parts.config.store_downloaded_snapshot(relpath_, remote, new_state, config::ConflictRows::resolve);
    }
    settle_changes_seen_while_placing();
    if (!conflicts.empty()) {
        std::vector<std::string> names;
        for (const auto& conflict : conflicts) names.push_back(conflict.author_name);
        remove_conflict_files(parts.config, relpath_, names);
        action_->message("conflict_resolved_elsewhere");
    }

    // This device adopts the other participant's snapshot: its personal directory names it.
    std::function<asio::awaitable<void>()> publish = [&]() -> asio::awaitable<void> {
        co_await parts.writer.update_snapshot(relpath_, remote.capability);
        // Deferred: the download's own record above already holds this state.
        co_await parts.config.store_currentsnapshot_state_in_batch(relpath_, new_state);
    };
    if (co_await retry_until_done(linking_download, event, std::move(publish))) {
        Event next{FileInput::personal_dmd_updated};
        next.remote = std::move(event.remote);
        inject(std::move(next));
    }
}

void CedarFile::settle_changes_seen_while_placing() {
    placing_ = false;
    if (seen_while_placing_.empty()) return;
    auto seen = std::exchange(seen_while_placing_, {});
    std::optional<fs::PathState> recorded;
    if (auto state = factory_.parts().config.find_currentsnapshot_pathstate(relpath_); state && !all_null(*state)) {
        recorded = state;
    }
    auto actual = fs::get_pathinfo(path());
    bool as_recorded = recorded ? actual.state == recorded : !actual.exists;
    for (auto& change : seen) {
        if (as_recorded) {
            // What was seen is the download itself: nothing of the user's to keep.
            change.set_value(std::shared_ptr<snapshot::LocalSnapshot>());
        } else {
            queue_snapshot(change);
        }
    }
}

asio::awaitable<CedarFile::Lineage> CedarFile::lineage_against_conflicts(
    const snapshot::RemoteSnapshot& snapshot, const std::vector<config::Conflict>& conflicts) {
    auto& cache = factory_.parts().cache;
    std::vector<grid::Capability> versions;
    if (auto current = factory_.parts().config.find_remotesnapshot(relpath_)) versions.push_back(*current);
    for (const auto& conflict : conflicts) versions.push_back(conflict.snapshot_cap);
    bool descends = true;
    for (const auto& version : versions) {
        if (!co_await descends_from(cache, version, snapshot.capability)) {
            descends = false;
            break;
        }
    }
    if (descends) co_return Lineage::descends;
    for (const auto& version : versions) {
        if (co_await descends_from(cache, snapshot.capability, version)) co_return Lineage::known;
    }
    co_return Lineage::diverged;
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