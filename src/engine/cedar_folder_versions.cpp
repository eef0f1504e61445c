// The folder's operations on versions: resolving a conflict, reading a file's history and
// the deleted files, restoring a version.
#include "engine/cedar_folder.h"

#include "config/errors.h"
#include "engine/cedar_file.h"
#include "engine/cedar_file_factory.h"
#include "engine/conflict_files.h"
#include "engine/folder_writer.h"
#include "engine/remote_snapshot_cache.h"
#include "fs/path_state.h"
#include "fs/relpath.h"
#include "log/log.h"
#include "log/redact.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace cedar::engine {

namespace {

// Joins the names for the error texts: conflicts with alice and bob give "alice, bob".
std::string names_of(const std::vector<config::Conflict>& conflicts) {
    std::string names;
    for (const auto& conflict : conflicts) {
        if (!names.empty()) names += ", ";
        names += conflict.author_name;
    }
    return names;
}

// Returned rather than thrown, as resolve_conflict needs it twice: on entry and again after its
// waits.
config::APIError no_conflict(const std::string& relpath) {
    return config::APIError(409, fmt::format("'{}' has no conflict to resolve", relpath));
}

}  // namespace

// Put together afresh for each call; the grid client comes from the factory's parts.
HistorySources CedarFolder::history_sources() {
    return HistorySources{*config_, file_factory_->parts().grove_client, *cache_, *participants_};
}

asio::awaitable<void> CedarFolder::resolve_conflict(std::string relative_path, KeepVersion keep,
                                                    std::optional<std::string> from) {
    const auto path = path_in_folder(relative_path);
    // The dereference relies on path_in_folder, which throws 406 for a path that is absolute,
    // leaves the folder or names the folder itself.
    const auto relpath = *fs::relpath_below(config_->cedar_path(), path);
    // Taken before any wait and kept to the end: the choice of theirs and, for both, the names
    // used to find the conflict files come from this list.
    auto conflicts = config_->list_conflicts_for(relpath);
    if (conflicts.empty()) throw no_conflict(relpath);
    if (from && keep != KeepVersion::theirs) {
        throw config::APIError(400, "Only a resolution keeping theirs takes the participant whose version to keep");
    }
    Resolution resolution{keep, std::nullopt};
    if (keep == KeepVersion::theirs) {
        if (!from && conflicts.size() > 1) {
            throw config::APIError(400, fmt::format("'{}' conflicts with several participants ({}): say whose "
                                                    "version to keep",
                                                    relpath, names_of(conflicts)));
        }
        // Without `from` the test accepts the first entry, which is the sole one after the check
        // above. With conflicts from alice and bob, "bob" picks the second and "carol" reaches the
        // end. The end is reached only with a `from`, so the error text may dereference it.
        auto chosen = std::find_if(conflicts.begin(), conflicts.end(),
                                   [&](const config::Conflict& c) { return !from || c.author_name == *from; });
        if (chosen == conflicts.end()) {
            throw config::APIError(400, fmt::format("'{}' has no conflict with '{}'; it conflicts with: {}", relpath,
                                                    *from, names_of(conflicts)));
        }
        // The version is read before the machine is asked for anything, so a failed read leaves
        // the conflict as it was and reaches the caller as a 500.
        std::exception_ptr failure;
        try {
            resolution.theirs = co_await cache_->get_snapshot_from_capability(chosen->snapshot_cap);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            throw config::APIError(500, fmt::format("Cannot read the version of '{}' from '{}': {}", relpath,
                                                    chosen->author_name, log::redact_text(log::error_text(failure))));
        }
    }

    // A change that arrives meanwhile is worked on first: the resolution then merges whatever
    // the conflict has become (or finds it resolved elsewhere).
    auto file = file_factory_->cedar_file_for(path);
    while (!file->idle()) co_await file->when_idle().wait();
    // Asked again because the waits above may have let the conflict end. From the last idle test
    // to the call of resolve_conflict nothing suspends, so on the loop thread these two checks
    // still hold when the resolution is handed over.
    if (config_->list_conflicts_for(relpath).empty()) throw no_conflict(relpath);
    if (file->state() != FileState::conflicted) {
        throw config::APIError(409, fmt::format("'{}' cannot be resolved now: it is {}", relpath,
                                                to_string(file->state())));
    }
    co_await file->resolve_conflict(std::move(resolution)).wait();

    if (keep == KeepVersion::both) {
        std::vector<std::string> names;
        for (const auto& conflict : conflicts) names.push_back(conflict.author_name);
        // The search returns a finished list, so files that become tracked during the loop do not
        // disturb it. For "docs/a.txt" and alice it can hold "docs/a.txt.conflict-alice".
        for (const auto& kept : find_conflict_files(*config_, relpath, names)) {
            co_await file_factory_->cedar_file_for(config_->cedar_path() / kept)->create_update().wait();
        }
    }
}

asio::awaitable<HistoryPage> CedarFolder::history(std::string relative_path, std::size_t limit,
                                                  std::optional<std::string> after) {
    const auto relpath = *fs::relpath_below(config_->cedar_path(), path_in_folder(relative_path));
    co_return co_await read_file_history(history_sources(), relpath, limit, std::move(after));
}

asio::awaitable<std::vector<DeletedFile>> CedarFolder::deleted_files(std::size_t limit, std::size_t offset) {
    co_return co_await read_deleted_files(history_sources(), limit, offset);
}

// Refusals that follow from the arguments or the version come before the wait for the target's
// machine. The content is then staged in full before the target is replaced, and a last snapshot
// makes the result a local change.
asio::awaitable<std::string> CedarFolder::restore(std::string relative_path, std::string version_id,
                                                  std::optional<std::string> to) {
    const auto relpath = *fs::relpath_below(config_->cedar_path(), path_in_folder(relative_path));
    // The version is looked up under `relpath`, the content goes to `target`. With "a.txt" and
    // `to` "old/a.txt" they differ; without `to` they are the same. Only the target is held
    // against the ignore rules.
    const auto target_path = path_in_folder(to ? *to : relative_path);
    const auto target = *fs::relpath_below(config_->cedar_path(), target_path);
    refuse_if_ignored(target);

    auto version = co_await find_file_version(history_sources(), relpath, version_id);
    if (!version) {
        throw config::APIError(404, fmt::format("No version '{}' of '{}'", version_id, relpath));
    }
    // Must precede the dereference of the snapshot below. A version with neither a snapshot nor a
    // reason is reported as "cannot be read".
    if (version->unreadable || !version->snapshot) {
        throw config::APIError(400, fmt::format("Version '{}' of '{}' cannot be restored: it {}", version_id, relpath,
                                                version->unreadable.value_or("cannot be read")));
    }
    // Must come before the download, which dereferences content_cap without a test of its own.
    if (version->deleted) {
        throw config::APIError(400, fmt::format("Version '{}' of '{}' is a deletion: there is no content to restore",
                                                version_id, relpath));
    }
    // Without `to`, replacing the existing file is the purpose. A `to` that names the original
    // file is refused too while that file exists.
    if (to && fs::get_pathinfo(target_path).exists) {
        throw config::APIError(409, fmt::format("'{}' already exists", target));
    }

    // Idle is tested again after each wake, since another change may have started by then.
    auto file = file_factory_->cedar_file_for(target_path);
    while (!file->idle()) co_await file->when_idle().wait();
    if (file->state() == FileState::conflicted) {
        throw config::APIError(409, fmt::format("'{}' is conflicted: resolve the conflict first", target));
    }
    // A change not snapshotted yet would be lost under the restored content: it becomes a
    // version of its own first.
    const auto now = fs::get_pathinfo(target_path);
    const auto recorded = config_->find_currentsnapshot_pathstate(target);
    // A row whose size, mtime and ctime are all unset records no file, so a file on disk then
    // counts as not snapshotted. A missing file has nothing to preserve, and one equal to its
    // recorded state is a version already.
    const bool recorded_file = recorded && (recorded->size || recorded->mtime_ns || recorded->ctime_ns);
    if (now.exists && (!recorded_file || now.state != recorded)) {
        // The inner loop lets the machine come to rest after the snapshot before the content is
        // replaced.
        co_await file->create_update().wait();
        while (!file->idle()) co_await file->when_idle().wait();
    }
    const auto& parts = file_factory_->parts();
    // A reference into the local `version`, which the coroutine keeps across the waits below.
    const auto& snapshot = *version->snapshot;
    // A download that throws ends the restore here, before the target is touched.
    auto staged = co_await parts.filesystem.download_content_to_staging(target, *snapshot.content_cap,
                                                                        parts.grove_client);
    // The file as it is now is what the restored version replaces; its own versions are on the
    // grid (or, for a change not yet snapshotted, become a conflict if it changes meanwhile).
    co_await parts.filesystem.mark_overwrite(target, snapshot::modification_time(snapshot), staged,
                                             fs::get_pathinfo(target_path).state);
    co_await file->create_update().wait();
    // The normalised relpath, not the text given: "docs/../a.txt" comes back as "a.txt".
    co_return target;
}

}  // namespace cedar::engine
