#include "engine/local_snapshot_service.h"

#include "async/cancelled.h"
#include "config/errors.h"
#include "engine/folder_root.h"
#include "fs/beneath.h"
#include "fs/fd_stream.h"
#include "fs/files.h"
#include "fs/path_state.h"
#include "fs/relpath.h"
#include "log/log.h"
#include "snapshot/create_snapshot.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace cedar::engine {

namespace {

std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

// Whether the directories leading to `path` stay inside `real_folder` (the folder with its
// links resolved) once symbolic links are resolved. A missing directory cannot lead anywhere,
// so it counts as inside.
bool parent_resolves_inside(const std::filesystem::path& real_folder, const std::filesystem::path& path) {
    std::error_code error;
    auto real_parent = std::filesystem::weakly_canonical(path.parent_path(), error);
    if (error) {
        return false;
    }
    return real_parent == real_folder || fs::relpath_below(real_folder, real_parent).has_value();
}

}  // namespace

bool in_place_content_unchanged(config::CedarFolderConfig& config, const snapshot::LocalSnapshot& snapshot) {
    const auto& expected = *snapshot.in_place;
    try {
        auto file = fs::open_file_beneath(open_folder_root(config), config.cedar_path(), snapshot.relpath);
        struct stat st {};
        return file.info.is_file && file.info.state && ::fstat(file.fd.get(), &st) == 0 &&
               static_cast<std::uint64_t>(st.st_ino) == expected.inode && st.st_size == expected.size &&
               file.info.state->mtime_ns == expected.mtime_ns && file.info.state->ctime_ns == expected.ctime_ns;
    } catch (const fs::UnsafePathError&) {
        // A link now stands where the file was: not the content the snapshot was made of.
        return false;
    }
}

LocalSnapshotCreator::LocalSnapshotCreator(config::CedarFolderConfig& config, async::Clock& clock,
                                           async::Cooperator* cooperator)
    : config_(config), clock_(clock), cooperator_(cooperator) {}

asio::awaitable<std::shared_ptr<snapshot::LocalSnapshot>> LocalSnapshotCreator::create_local_snapshot(
    std::filesystem::path path, std::vector<grid::Capability> merged) {
    const bool resolves = !merged.empty();
    auto relpath = relpath_of(path);
    auto base = std::move(config_.find_snapshot_bases({relpath}).front());
    if (base.error) std::rethrow_exception(base.error);
    auto prepared = co_await prepare(std::move(relpath), std::move(base), snapshot::StashFlush::now, std::move(merged));
    if (resolves) {
        config_.store_resolution_snapshot(*prepared.snapshot, prepared.state);
    } else {
        config_.store_local_snapshot(*prepared.snapshot, prepared.state);
    }
    stored(*prepared.snapshot);
    co_return prepared.snapshot;
}

void LocalSnapshotCreator::stored(const snapshot::LocalSnapshot& snapshot) {
    // A snapshot with a younger one stored waits for its upload behind it and is read back
    // from the database then: only the youngest of each file keeps its content in memory.
    for (const auto& parent : snapshot.parents_local) parent->content_bytes.reset();
}

std::string LocalSnapshotCreator::relpath_of(const std::filesystem::path& path) {
    auto folder = config_.cedar_path();
    auto relpath = fs::relpath_below(folder, path);
    if (!relpath) {
        throw config::APIError(406, fmt::format("The path being added {} is not within {}",
                                                in_quotes(in_quotes(path.string())), in_quotes(in_quotes(folder.string()))));
    }
    return std::move(*relpath);
}

asio::awaitable<std::vector<LocalSnapshotCreator::Made>> LocalSnapshotCreator::create_local_snapshots(
    std::vector<std::filesystem::path> paths, std::vector<std::vector<grid::Capability>> merged) {
    std::vector<Made> made(paths.size());
    std::vector<std::optional<Prepared>> prepared(paths.size());
    merged.resize(paths.size());
    // What each snapshot descends from, for the whole batch at once.
    std::vector<std::string> relpaths;
    std::vector<std::size_t> looked_up;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        try {
            relpaths.push_back(relpath_of(paths[i]));
            looked_up.push_back(i);
        } catch (...) {
            made[i].error = std::current_exception();
        }
    }
    std::vector<config::CedarFolderConfig::SnapshotBase> bases;
    try {
        bases = config_.find_snapshot_bases(relpaths);
    } catch (...) {
        for (auto i : looked_up) made[i].error = std::current_exception();
        co_return made;
    }
    for (std::size_t k = 0; k < looked_up.size(); ++k) {
        const auto i = looked_up[k];
        try {
            if (bases[k].error) std::rethrow_exception(bases[k].error);
            prepared[i] = co_await prepare(std::move(relpaths[k]), std::move(bases[k]),
                                           snapshot::StashFlush::by_caller, merged[i]);
        } catch (...) {
            // A stop ends the whole batch: what was stashed is not stored, and the stray stash
            // files go at the next start.
            if (async::is_cancellation(std::current_exception())) throw;
            made[i].error = std::current_exception();
        }
    }
    co_await flush_stashed(prepared, made);
    // Stored together, in one transaction (each snapshot in a savepoint of its own).
    std::vector<config::CedarFolderConfig::LocalSnapshotToStore> batch;
    std::vector<std::size_t> storing;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!prepared[i]) continue;
        batch.push_back({*prepared[i]->snapshot, prepared[i]->state, !merged[i].empty()});
        storing.push_back(i);
    }
    std::vector<std::exception_ptr> errors;
    try {
        errors = config_.store_local_snapshots(batch);
    } catch (...) {
        errors.assign(batch.size(), std::current_exception());
    }
    for (std::size_t k = 0; k < storing.size(); ++k) {
        const auto i = storing[k];
        if (errors[k]) {
            made[i].error = errors[k];
            continue;
        }
        stored(*prepared[i]->snapshot);
        made[i].value = std::move(prepared[i]->snapshot);
    }
    co_return made;
}

namespace {

// For each file, 0 or why it could not be made durable; then the directory's flush.
struct StashFlushResult {
    std::vector<int> errors;
    int directory_error = 0;
};

void flush_files_and_directory(const std::vector<std::filesystem::path>& files, const std::filesystem::path& dir,
                               StashFlushResult& result) {
    // Writeback of every file is started before the first is waited for, so that the disk sees
    // them together and the filesystem commits their allocations in one journal transaction;
    // the flushes after the first then mostly find their work done.
    result.errors.assign(files.size(), 0);
    std::vector<fs::UniqueFd> fds(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        fds[i] = fs::UniqueFd(::open(files[i].c_str(), O_RDONLY | O_CLOEXEC));
        if (!fds[i]) {
            result.errors[i] = errno;
            continue;
        }
        ::sync_file_range(fds[i].get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (fds[i] && ::fdatasync(fds[i].get()) != 0) result.errors[i] = errno;
    }
    fs::UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory || ::fsync(directory.get()) != 0) result.directory_error = errno;
}

}  // namespace

asio::awaitable<void> LocalSnapshotCreator::flush_stashed(std::vector<std::optional<Prepared>>& prepared,
                                                          std::vector<Made>& made) {
    std::vector<std::filesystem::path> files;
    std::vector<std::size_t> owners;
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        if (!prepared[i] || !prepared[i]->snapshot->content_path || prepared[i]->snapshot->in_place) continue;
        files.push_back(*prepared[i]->snapshot->content_path);
        owners.push_back(i);
    }
    if (files.empty()) co_return;
    auto result = std::make_shared<StashFlushResult>();
    // Named, not a temporary of the co_await expression: g++ 12 may destroy those twice.
    std::function<void()> job = [files, dir = config_.stash_path(), result] {
        flush_files_and_directory(files, dir, *result);
    };
    co_await config_.offload().run(std::move(job));
    for (std::size_t k = 0; k < owners.size(); ++k) {
        const int error = result->errors[k] != 0 ? result->errors[k] : result->directory_error;
        if (error == 0) continue;
        const auto i = owners[k];
        made[i].error = std::make_exception_ptr(
            std::system_error(error, std::generic_category(), "flushing the stash file"));
        prepared[i].reset();
    }
}

asio::awaitable<LocalSnapshotCreator::Prepared> LocalSnapshotCreator::prepare(
    std::string relpath, config::CedarFolderConfig::SnapshotBase base, snapshot::StashFlush flush,
    std::vector<grid::Capability> merged) {
    // A snapshot made here has one usual parent: the youngest stored local snapshot of the
    // path, else the snapshot the path currently has on the grid. A resolution also names every
    // conflicting version, so that each participant sees it as a descendant of its own.
    std::vector<snapshot::SnapshotParent> parents;
    std::vector<std::string> raw_remote_parents;
    if (base.local) {
        parents.emplace_back(std::move(base.local));
    } else if (base.remote) {
        raw_remote_parents.push_back(std::move(*base.remote));
    }
    for (const auto& cap : merged) {
        const auto& text = cap.danger_real_capability_string();
        if (std::find(raw_remote_parents.begin(), raw_remote_parents.end(), text) == raw_remote_parents.end()) {
            raw_remote_parents.push_back(text);
        }
    }
    // Named, not a literal in the co_await: g++ 12 cannot keep an array temporary in a
    // coroutine frame.
    std::string action = "cedar-folder:local-snapshot-creator:processing-item";
    log::Fields fields{{"relpath", relpath}};
    co_return co_await log::log_coroutine(
        std::move(action), std::move(fields),
        make_snapshot(relpath, std::move(parents), std::move(raw_remote_parents), flush));
}

asio::awaitable<LocalSnapshotCreator::Prepared> LocalSnapshotCreator::make_snapshot(
    std::string relpath, std::vector<snapshot::SnapshotParent> parents,
    std::vector<std::string> raw_remote_parents, snapshot::StashFlush flush) {
    const bool has_parent = !parents.empty() || !raw_remote_parents.empty();
    // The file is reached from the folder's own directory without following any link, and read
    // and probed through the one descriptor: a file or directory swapped for a link after the
    // scan saw it cannot make us read (and publish) something outside the folder. The state is
    // taken before any content is read, so a change made during the copy differs from the
    // recorded state at the next scan.
    auto file = fs::open_file_beneath(open_folder_root(config_), config_.cedar_path(), relpath);
    std::unique_ptr<std::istream> content;
    std::int64_t modified_time = 0;
    std::optional<fs::PathState> state;
    if (!file.info.exists) {
        if (!has_parent) {
            throw std::runtime_error(fmt::format("{} is deleted but no parents found", relpath));
        }
        modified_time = static_cast<std::int64_t>(std::floor(clock_.now()));
    } else if (file.info.is_file) {
        state = file.info.state;
        modified_time = *fs::ns_to_seconds(state->mtime_ns);
        struct stat st {};
        if (state->size.value_or(0) > in_place_threshold && ::fstat(file.fd.get(), &st) == 0) {
            auto made = co_await snapshot::create_snapshot(relpath, config_.author(), nullptr, config_.stash_path(),
                                                           clock_, std::move(parents), std::move(raw_remote_parents),
                                                           modified_time, cooperator_, flush);
            made->content_path = config_.cedar_path() / relpath;
            made->in_place = snapshot::InPlaceState{st.st_size, *state->mtime_ns, *state->ctime_ns, st.st_ino};
            co_return Prepared{std::move(made), std::move(state)};
        }
        content = std::make_unique<fs::FdInputStream>(std::move(file.fd));
    } else {
        // Neither a file nor gone (a directory, a device): there is no content that could be
        // published as this path's next version.
        throw std::runtime_error(fmt::format("{} is not a regular file", in_quotes(relpath)));
    }
    std::optional<std::size_t> in_database_up_to;
    if (state && state->size.value_or(0) <= in_database_threshold) {
        in_database_up_to = static_cast<std::size_t>(in_database_threshold);
    }
    auto made = co_await snapshot::create_snapshot(relpath, config_.author(), std::move(content), config_.stash_path(),
                                                   clock_, std::move(parents), std::move(raw_remote_parents),
                                                   modified_time, cooperator_, flush, in_database_up_to);
    co_return Prepared{std::move(made), std::move(state)};
}

LocalSnapshotService::LocalSnapshotService(async::Executor ex, config::CedarFolderConfig& config,
                                           LocalSnapshotCreator& creator)
    : Service(ex),
      ex_(ex),
      config_(config),
      creator_(creator),
      queue_(
          ex,
          [this](std::vector<std::filesystem::path> paths) -> asio::awaitable<std::vector<Queue::Outcome>> {
              log::Action action("cedar-folder:local-snapshot-creator:process-queue", {{"paths", paths.size()}});
              std::vector<std::vector<grid::Capability>> merged(paths.size());
              for (std::size_t i = 0; i < paths.size(); ++i) {
                  if (auto found = merges_.find(paths[i]); found != merges_.end()) {
                      merged[i] = std::move(found->second);
                      merges_.erase(found);
                  }
              }
              auto made = co_await creator_.create_local_snapshots(std::move(paths), std::move(merged));
              std::vector<Queue::Outcome> outcomes;
              outcomes.reserve(made.size());
              for (auto& one : made) outcomes.push_back({std::move(one.value), std::move(one.error)});
              co_return outcomes;
          },
          [](const std::filesystem::path&, std::exception_ptr error) { log::failure(error); }, max_batch) {}

async::Completion<std::shared_ptr<snapshot::LocalSnapshot>> LocalSnapshotService::add_file(
    const std::filesystem::path& path) {
    using Result = async::Completion<std::shared_ptr<snapshot::LocalSnapshot>>;
    log::Action action("cedar-folder:local-snapshots:add-file");
    auto folder = config_.cedar_path();
    auto refuse = [&](std::string reason) {
        auto error = std::make_exception_ptr(config::APIError(406, std::move(reason)));
        action.fail(error);
        return Result::failed(ex_, error);
    };
    // Resolving the folder's own path takes a look-up of each of its components: done once.
    if (!real_folder_) {
        std::error_code error;
        auto real = std::filesystem::weakly_canonical(folder, error);
        if (!error) real_folder_ = std::move(real);
    }
    if (!fs::relpath_below(folder, path) || !real_folder_ || !parent_resolves_inside(*real_folder_, path)) {
        action.message("cedar-folder:local-snapshot-creator:add-file-failure", {{"abspath", path.string()}});
        return refuse(
            fmt::format("The path being added {} is not within {}", in_quotes(in_quotes(path.string())), in_quotes(in_quotes(folder.string()))));
    }
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        return refuse(fmt::format("expected a regular file, {} is a directory", in_quotes(path.string())));
    }
    return queue_.push(path);
}

async::Completion<std::shared_ptr<snapshot::LocalSnapshot>> LocalSnapshotService::add_resolution(
    const std::filesystem::path& path, std::vector<grid::Capability> merged) {
    auto made = add_file(path);
    if (!made.done()) merges_[path] = std::move(merged);
    return made;
}

asio::awaitable<void> LocalSnapshotService::on_start() {
    queue_.start();
    co_return;
}

asio::awaitable<void> LocalSnapshotService::on_stop() {
    co_await queue_.stop();
    merges_.clear();
}

}  // namespace cedar::engine
