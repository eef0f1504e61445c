#include "engine/scanner.h"

#include "async/free_heap.h"
#include "config/errors.h"
#include "engine/cedar_file.h"
#include "engine/cedar_file_factory.h"
#include "engine/cedarpath.h"
#include "engine/folder_ignores.h"
#include "engine/folder_root.h"
#include "engine/folder_watch.h"
#include "engine/folder_writer.h"
#include "engine/local_snapshot_service.h"
#include "fs/beneath.h"
#include "fs/files.h"
#include "fs/path_state.h"
#include "fs/relpath.h"
#include "log/log.h"
#include "snapshot/local_links.h"
#include "text/utf8.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cedar::engine {

namespace {

std::string joined(const std::string& prefix, std::string_view name) {
    if (prefix.empty()) return std::string(name);
    std::string out;
    out.reserve(prefix.size() + 1 + name.size());
    out += prefix;
    out += '/';
    out += name;
    return out;
}

// The walk below one folder: a stack of open directories, each with its sorted names and the
// position reached. One `step()` looks at one entry.
class Walk {
public:
    // The recorded rows grouped by directory: for each directory relpath, its entries' names
    // (byte order) with their index in the rows. The walk lists each directory's names in the
    // same order, so it finds an entry's row by stepping along its directory's list: one hash
    // lookup per directory instead of one per file.
    using Names = std::vector<std::pair<std::string_view, std::size_t>>;
    using Recorded = std::unordered_map<std::string_view, Names>;

    static Recorded group(const std::vector<config::CurrentPathState>& rows) {
        Recorded by_directory;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string_view relpath = rows[i].relpath;
            const auto slash = relpath.rfind('/');
            const auto directory = slash == std::string_view::npos ? std::string_view() : relpath.substr(0, slash);
            const auto name = slash == std::string_view::npos ? relpath : relpath.substr(slash + 1);
            by_directory[directory].emplace_back(name, i);
        }
        for (auto& [directory, names] : by_directory) {
            std::sort(names.begin(), names.end());
        }
        return by_directory;
    }

    // With `targets` empty, the whole tree; else each target relpath (none below another) and,
    // for a directory, everything below it.
    Walk(std::filesystem::path root, const Recorded& recorded, WalkSeen& seen, const OnPath& on_new_file,
         const status::FolderStatus& status, bool log_files, const IgnoreRules* ignore,
         std::vector<std::string> targets = {})
        : root_(std::move(root)), recorded_(recorded), on_new_file_(on_new_file), status_(status), seen_(seen),
          log_files_(log_files), ignore_(ignore), targets_(std::move(targets)) {
        fs::UniqueFd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) {
            throw std::filesystem::filesystem_error("Cannot read the folder", root_,
                                                    std::error_code(errno, std::generic_category()));
        }
        if (targets_.empty()) {
            push(std::move(fd), "");
        } else {
            root_fd_ = std::move(fd);
        }
    }

    bool step() {
        while (!stack_.empty() && stack_.back().next == stack_.back().names.size()) {
            stack_.pop_back();
        }
        if (stack_.empty()) {
            if (next_target_ == targets_.size()) return false;
            visit_target(targets_[next_target_++]);
            return true;
        }
        auto& frame = stack_.back();
        const std::string& name = frame.names[frame.next++];
        // The row of this entry, if any: the directory's recorded names are in the same order.
        std::optional<std::size_t> row;
        if (frame.recorded != nullptr) {
            const auto& names = *frame.recorded;
            while (frame.recorded_next < names.size() && names[frame.recorded_next].first < name) {
                ++frame.recorded_next;
            }
            if (frame.recorded_next < names.size() && names[frame.recorded_next].first == name) {
                row = names[frame.recorded_next].second;
            }
        }
        visit(frame.fd.get(), frame.relpath, name, row);
        return true;
    }

private:
    struct Frame {
        fs::UniqueFd fd;
        std::string relpath;
        std::vector<std::string> names;
        std::size_t next = 0;
        const Names* recorded = nullptr;
        std::size_t recorded_next = 0;
    };

    // One target of a walk of changed paths: the entry is looked at as the whole walk would
    // when it met it in its directory (a directory is entered).
    void visit_target(const std::string& relpath) {
        const auto slash = relpath.rfind('/');
        const std::string directory = slash == std::string::npos ? std::string() : relpath.substr(0, slash);
        const std::string name = slash == std::string::npos ? relpath : relpath.substr(slash + 1);
        fs::UniqueFd parent(::openat(root_fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!directory.empty()) {
            // Never through a link: the entry must still be in the folder.
            try {
                fs::UniqueFd root_copy(::openat(root_fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                auto entry = fs::resolve_beneath(std::move(root_copy), root_, directory, fs::MissingDirectories::stop);
                if (!entry) return;
                parent = fs::UniqueFd(
                    ::openat(entry->dir_fd(), entry->name().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            } catch (const std::exception&) {
                // Gone or no longer a directory: the search for deleted files decides.
                return;
            }
        }
        if (!parent) return;
        if (target_rows_.empty()) {
            for (std::size_t i = 0; i < seen_.rows.size(); ++i) target_rows_.emplace(seen_.rows[i].relpath, i);
        }
        std::optional<std::size_t> row;
        if (auto found = target_rows_.find(relpath); found != target_rows_.end()) row = found->second;
        visit(parent.get(), directory, name, row);
    }

    void push(fs::UniqueFd fd, std::string relpath) {
        // Watched before it is listed, so that an entry made meanwhile is not missed.
        if (seen_.on_directory) seen_.on_directory(fd.get(), relpath);
        // fdopendir takes over a descriptor of its own, so the frame keeps one for fstatat.
        int listing = ::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
        if (dir == nullptr) {
            if (listing >= 0) ::close(listing);
            log::message("scanner:unreadable-directory", {{"relpath", relpath}, {"error", std::strerror(errno)}});
            return;
        }
        Frame frame{std::move(fd), std::move(relpath), {}, 0, nullptr, 0};
        if (auto found = recorded_.find(frame.relpath); found != recorded_.end()) {
            frame.recorded = &found->second;
        }
        while (const dirent* entry = ::readdir(dir)) {
            std::string_view name(entry->d_name);
            // The writer's staging files are content on its way in or out of place, never a
            // version of ours (a set-aside directory is not entered either).
            if (name == "." || name == ".." || is_staging_name(name)) continue;
            frame.names.emplace_back(name);
        }
        ::closedir(dir);
        std::sort(frame.names.begin(), frame.names.end());
        stack_.push_back(std::move(frame));
    }

    // `directory` is the relpath of the directory being listed (whose name was checked when it
    // was entered). The entry's own relpath is made only where it is needed: for an unchanged
    // file it is not.
    void visit(int dir_fd, const std::string& directory, const std::string& name, std::optional<std::size_t> row) {
        auto relpath = [&] { return joined(directory, name); };
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Gone since the listing; the search for deleted files decides about it.
            return;
        }
        auto info = fs::pathinfo_of(st);
        // An ignored entry stays as it is: not snapshotted, not entered, not taken for gone and
        // not reported (a pattern can silence a name that cannot be published).
        if (ignore_ != nullptr &&
            ignore_->decide_entry(directory, name, info.is_dir, row ? Tracked::yes : Tracked::no, scratch_).ignored) {
            if (row) seen_.present[*row] = true;
            return;
        }
        if (!text::is_valid_utf8(name)) {
            if (seen_.reported_names == nullptr || seen_.reported_names->insert(relpath()).second) {
                status_.error_occurred(fmt::format("Cannot synchronise '{}': its name is not valid UTF-8",
                                                   displayable_name(relpath())));
            }
            // A directory with such a name is not entered either: nothing below it has a
            // valid relpath.
            return;
        }
        const fs::PathState* recorded = nullptr;
        if (row) {
            recorded = &seen_.rows[*row].path_state;
            if (info.is_file || info.is_dir) seen_.present[*row] = true;
        }

        if (!info.is_file) {
            if (row) {
                status_.error_occurred(
                    fmt::format("File {} was a file, and now is {}.", relpath(), info.is_dir ? "a directory" : "not"));
                if (log_files_) {
                    log::Action file("scanner:find-updates:file", {{"relpath", relpath()}});
                    file.add_success_fields({{"changed_type", true}});
                }
            }
            if (info.is_dir) {
                // O_NOFOLLOW: should the entry have become a link since the fstatat, the open
                // fails rather than leaving the folder.
                fs::UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (sub) {
                    // Last: the push may move the frame that `directory` and `name` belong to.
                    push(std::move(sub), relpath());
                } else {
                    log::message("scanner:unreadable-directory",
                                 {{"relpath", relpath()}, {"error", std::strerror(errno)}});
                }
            }
            return;
        }
        bool changed = recorded == nullptr || !(*recorded == *info.state);
        if (changed && !seen_.placing.empty()) {
            // Seen between the rename that put our download in place and its record (the
            // watch reports our own writes too): the machine placing it records it next.
            if (auto placing = seen_.placing.find(relpath()); placing != seen_.placing.end()) {
                changed = placing->second.size != info.state->size || placing->second.mtime_ns != info.state->mtime_ns;
            }
        }
        if (log_files_) {
            log::Action file("scanner:find-updates:file", {{"relpath", relpath()}});
            file.add_success_fields({{"update", true}});
        }
        if (changed) {
            on_new_file_(root_ / relpath());
        }
    }

    std::filesystem::path root_;
    const Recorded& recorded_;
    const OnPath& on_new_file_;
    const status::FolderStatus& status_;
    WalkSeen& seen_;
    bool log_files_;
    const IgnoreRules* ignore_;
    std::string scratch_;
    std::vector<std::string> targets_;
    std::size_t next_target_ = 0;
    // Relpath -> index in the rows, for the targets.
    std::unordered_map<std::string_view, std::size_t> target_rows_;
    fs::UniqueFd root_fd_;
    std::vector<Frame> stack_;
};

std::unordered_map<std::string, fs::PathState> placements_in_progress(config::CedarFolderConfig& folder_config) {
    std::unordered_map<std::string, fs::PathState> placing;
    for (auto& placement : folder_config.get_pending_placements()) {
        if (placement.placed_state) placing.emplace(std::move(placement.relpath), *placement.placed_state);
    }
    return placing;
}

// Something exists at `path`, following a final link. Only "no such entry" (or a component
// that is not a directory) means gone: a path that cannot be probed is not taken for deleted.
bool something_exists_at(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    return errno != ENOENT && errno != ENOTDIR;
}

}  // namespace

asio::awaitable<void> find_updated_files(async::Cooperator& scheduler, config::CedarFolderConfig& folder_config,
                                         OnPath on_new_file, status::FolderStatus status, WalkSeen* seen,
                                         const IgnoreRules* ignore, WalkPause pause) {
    // Every recorded state in one query; a scan of an unchanged folder then costs about one
    // fstatat per entry.
    WalkSeen own;
    WalkSeen& record = seen != nullptr ? *seen : own;
    record.rows = folder_config.get_all_current_snapshot_pathstates();
    record.present.assign(record.rows.size(), false);
    record.placing = placements_in_progress(folder_config);
    const auto recorded = Walk::group(record.rows);
    // Per-file log actions only when someone reads the log: making them costs more than the
    // probe itself.
    Walk walk(folder_config.cedar_path(), recorded, record, on_new_file, status, log::Logger::instance().enabled(),
              ignore);
    bool paused = false;
    auto step = [&] {
        if (pause.due && pause.due()) {
            paused = true;
            return false;
        }
        return walk.step();
    };
    for (;;) {
        paused = false;
        co_await scheduler.run(step);
        if (!paused) break;
        co_await pause.then();
    }
}

asio::awaitable<void> find_changed_files(async::Cooperator& scheduler, config::CedarFolderConfig& folder_config,
                                         const std::set<std::string>& relpaths, OnPath on_new_file,
                                         status::FolderStatus status, WalkSeen& seen, const IgnoreRules* ignore) {
    seen.rows.clear();
    for (const auto& relpath : relpaths) {
        for (auto& row : folder_config.get_current_snapshot_pathstates_at(relpath)) seen.rows.push_back(std::move(row));
    }
    seen.present.assign(seen.rows.size(), false);
    seen.placing = placements_in_progress(folder_config);
    const auto recorded = Walk::group(seen.rows);
    Walk walk(folder_config.cedar_path(), recorded, seen, on_new_file, status, log::Logger::instance().enabled(),
              ignore, std::vector<std::string>(relpaths.begin(), relpaths.end()));
    co_await scheduler.run([&walk] { return walk.step(); });
}

asio::awaitable<void> find_deleted_files(async::Cooperator& scheduler, config::CedarFolderConfig& folder_config,
                                         OnPath on_deleted_file, status::FolderStatus status,
                                         const WalkSeen* seen, const IgnoreRules* ignore) {
    (void)status;
    const auto root = folder_config.cedar_path();
    // The recorded relpaths: those the walk read (each row of the database), else read now.
    std::vector<std::string> queried;
    if (seen == nullptr) {
        for (auto& relpath : folder_config.get_all_snapshot_paths()) queried.push_back(relpath);
    }
    const std::size_t count = seen != nullptr ? seen->rows.size() : queried.size();
    std::size_t next = 0;
    std::exception_ptr error;
    co_await scheduler.run([&]() -> bool {
        if (next == count) return false;
        const std::size_t index = next++;
        if (seen != nullptr && seen->present[index]) return true;
        const std::string& relpath = seen != nullptr ? seen->rows[index].relpath : queried[index];
        const auto path = root / relpath;
        if (something_exists_at(path)) return true;
        // A file that went while ignored is not deleted on the other devices either.
        if (ignore != nullptr && ignore->decide(relpath, false, Tracked::yes).ignored) return true;
        try {
            auto pending = folder_config.find_local_snapshot(relpath);
            const bool pending_deletion = pending && pending->is_delete();
            auto recorded = folder_config.find_remotesnapshot_caps(relpath);
            const bool recorded_deletion = recorded && !recorded->content_cap.has_value();
            if (!pending_deletion && !recorded_deletion) {
                on_deleted_file(path);
            }
        } catch (...) {
            error = std::current_exception();
            return false;
        }
        return true;
    });
    if (error) std::rethrow_exception(error);
}

ScannerService::ScannerService(async::Executor ex, async::Clock& clock, config::CedarFolderConfig& folder_config,
                               CedarFileFactory& file_factory, status::FolderStatus status,
                               std::optional<double> scan_interval, FolderRootWatch* root,
                               FolderIgnores* ignores)
    : Service(ex, [](std::exception_ptr error) { log::failure(error, {{"action", "scanner:restore"}}); }, "scanner"),
      ex_(ex), clock_(clock), config_(folder_config), factory_(file_factory), status_(std::move(status)), root_(root),
      own_ignores_(ignores != nullptr ? nullptr
                                      : std::make_unique<FolderIgnores>(folder_config.cedar_path(), status_)),
      ignores_(ignores != nullptr ? ignores : own_ignores_.get()),
      scheduler_(std::make_unique<async::Cooperator>(ex)),
      periodic_(std::make_shared<async::PeriodicService>(
          ex, clock, scan_interval, [this] { return scan_job(); },
          [](std::exception_ptr error) { log::failure(error, {{"action", "scanner:scan"}}); })),
      scan_interval_(scan_interval), scan_lock_(ex) {}

ScannerService::~ScannerService() = default;

std::shared_ptr<ScannerService> ScannerService::from_config(async::Executor ex, async::Clock& clock,
                                                            config::CedarFolderConfig& folder_config,
                                                            CedarFileFactory& file_factory,
                                                            status::FolderStatus status, FolderRootWatch* root,
                                                            FolderIgnores* ignores) {
    std::optional<double> interval;
    if (auto seconds = folder_config.scan_interval()) interval = static_cast<double>(*seconds);
    return std::make_shared<ScannerService>(ex, clock, folder_config, file_factory, std::move(status), interval,
                                            root, ignores);
}

async::Completion<void> ScannerService::scan_once() { return periodic_->call_soon(); }

asio::awaitable<void> ScannerService::restoration_done() {
    if (restoration_) {
        auto task = *restoration_;
        try {
            co_await task.wait();
        } catch (...) {
            // Logged where it happened.
        }
    }
}

asio::awaitable<void> ScannerService::on_start() {
    if (!scheduler_ || scheduler_->stopped()) {
        scheduler_ = std::make_unique<async::Cooperator>(ex_);
    }
    restoration_ = tasks().spawn(restore_local_snapshots());
    change_scans_ = 0;
    // Watching serves periodic scanning: a folder scanned only on request is not watched.
    if (scan_interval_) {
        watch_ = std::make_unique<FolderWatch>(ex_, config_.cedar_path(), status_, add_watch_);
        // The first scan, at once, watches every directory it enters.
        if (watch_->open()) tasks().spawn(follow_changes());
    }
    co_await periodic_->start();
}

asio::awaitable<void> ScannerService::on_stop() {
    co_await periodic_->stop();
    scheduler_->stop();
    // What read the watch ran in the group the stop has cancelled and joined.
    watch_.reset();
}

WalkSeen ScannerService::walk_seen() {
    WalkSeen seen;
    seen.reported_names = &reported_names_;
    if (watch_) {
        seen.on_directory = [watch = watch_.get()](int fd, const std::string& relpath) {
            watch->watch_directory(fd, relpath);
        };
    }
    return seen;
}

OnPath ScannerService::keeper(std::vector<std::filesystem::path>& to_update) {
    // A conflict file is the engine's until a resolution keeps it (`--keep both`), which
    // snapshots it: from then on it is tracked and scanned like any other file.
    return [this, &to_update](const std::filesystem::path& path) {
        auto tracked = [&] {
            auto relpath = fs::relpath_below(config_.cedar_path(), path);
            return relpath && config_.find_currentsnapshot_pathstate(*relpath).has_value();
        };
        if (!config_.is_conflict_marker(path) || tracked()) to_update.push_back(path);
    };
}

asio::awaitable<void> ScannerService::follow_changes() {
    for (;;) {
        auto changes = co_await watch_->next_changes();
        // New ignore rules (the batch may hold the ignore file) can make wanted what no change
        // scan would look at: a directory that was ignored is neither watched nor entered.
        ignores_->refresh();
        if (changes.everything || ignores_->generation() != rules_generation_) {
            co_await periodic_->call_soon().wait();
            continue;
        }
        try {
            co_await scan_changes(changes.relpaths);
        } catch (const async::Cancelled&) {
            throw;
        } catch (...) {
            // As a failed scan: its paths' states did not change, so the next scan offers them.
            log::failure(std::current_exception(), {{"action", "scanner:scan-changes"}});
        }
    }
}

asio::awaitable<void> ScannerService::scan_changes(const std::set<std::string>& relpaths) {
    auto guard = co_await scan_lock_.acquire();
    if (root_ != nullptr && !root_->available()) co_return;
    // A change of the ignore file itself is among the paths, and is read here as at a full scan.
    ignores_->refresh();
    const auto rules = ignores_->rules();
    std::vector<std::filesystem::path> to_update;
    {
        log::Action action("scanner:find-changes", {{"paths", relpaths.size()}});
        auto keep = keeper(to_update);
        auto seen = walk_seen();
        co_await find_changed_files(*scheduler_, config_, relpaths, keep, status_, seen, rules.get());
        co_await find_deleted_files(*scheduler_, config_, keep, status_, &seen, rules.get());
    }
    if (root_ != nullptr && !root_->available()) co_return;
    ++change_scans_;
    co_await hand_over(to_update);
}

asio::awaitable<void> ScannerService::scan_job() {
    // Named, not awaited inside the condition: g++ 12 miscompiles a co_await there.
    const bool scanned = co_await scan();
    // A scan of a large folder is a burst of its own, whether or not it found changes.
    async::return_free_heap();
    if (scanned) {
        status_.scan_status(status::ScannerStatus{fs::seconds_to_ns(clock_.now())});
    }
}

asio::awaitable<bool> ScannerService::scan() {
    // A folder whose directory is gone or replaced is paused: what is missing there is not
    // deleted, and what is found there is not the folder's.
    if (root_ != nullptr && !root_->available()) {
        co_return false;
    }
    auto guard = co_await scan_lock_.acquire();
    // The ignore file is read again only when it changed; this scan keeps the rules it began with.
    ignores_->refresh();
    rules_generation_ = ignores_->generation();
    const auto rules = ignores_->rules();
    std::vector<std::filesystem::path> to_update;
    std::size_t handed = 0;
    Made made;
    {
        log::Action action("scanner:find-updates");
        auto keep = keeper(to_update);
        auto seen = walk_seen();
        // The changes found so far go to their machines in groups while the walk goes on, so
        // that their snapshots and uploads begin before the walk of a large folder ends.
        bool held_back = false;
        WalkPause pause{[&] { return !held_back && to_update.size() - handed >= early_hand_over; },
                        [&]() -> asio::awaitable<void> {
                            // What a walk finds while the folder's directory is gone or
                            // replaced is not the folder's: nothing more goes over early.
                            held_back = root_ != nullptr && !root_->available();
                            if (!held_back) co_await start_hand_over(to_update, handed, made);
                        }};
        co_await find_updated_files(*scheduler_, config_, keep, status_, &seen, rules.get(), std::move(pause));
        co_await find_deleted_files(*scheduler_, config_, keep, status_, &seen, rules.get());
    }
    // The directory may have gone during the walk, which then met nothing of the folder.
    if (root_ != nullptr && !root_->available()) {
        co_await finish_hand_over(made);
        co_return false;
    }
    co_await start_hand_over(to_update, handed, made);
    co_await finish_hand_over(made);
    co_return true;
}

asio::awaitable<void> ScannerService::hand_over(const std::vector<std::filesystem::path>& to_update) {
    // Every changed path at once: the snapshot queue then takes them in batches (one flush of
    // the stash for many files), and the uploads of the first begin while the last are still
    // being stashed. A failure of one path does not hold back the others; the scan fails with
    // the first failure once all have been stored or refused, and a failed path's recorded
    // state did not change, so the next scan offers it again.
    Made made;
    std::size_t handed = 0;
    co_await start_hand_over(to_update, handed, made);
    co_await finish_hand_over(made);
}

asio::awaitable<void> ScannerService::start_hand_over(const std::vector<std::filesystem::path>& to_update,
                                                      std::size_t& handed, Made& made) {
    for (; handed < to_update.size(); ++handed) {
        // Handed over as the folder has room for them: a machine waiting its turn holds more
        // than its path.
        co_await factory_.wait_for_room();
        made.push_back(factory_.cedar_file_for(to_update[handed])->create_update());
    }
}

asio::awaitable<void> ScannerService::finish_hand_over(Made& made) {
    std::exception_ptr failure;
    for (auto& one : made) {
        try {
            co_await one.wait();
        } catch (const async::Cancelled&) {
            throw;
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> ScannerService::restore_local_snapshots() {
    const auto root = config_.cedar_path();
    for (const auto& relpath : config_.get_all_localsnapshot_paths()) {
        // One path at a time, each on a turn of its own. A path that fails or is refused (a
        // conflicted one refuses) is logged and the others still go on: one stuck path must
        // not hold back every other stored change.
        co_await asio::post(ex_, asio::use_awaitable);
        if (scheduler_->stopped()) co_return;
        try {
            auto snapshot = config_.get_local_snapshot(relpath);
            // A large file's snapshot is the file itself: one changed or removed while the
            // daemon was away holds that version no more. Its snapshots are dropped, never
            // published, and the path is offered as the change it now is.
            bool leaf_gone = false;
            for (const auto& [stored, parents] : snapshot::capture_local_links(snapshot)) {
                if (!stored->in_place || in_place_content_unchanged(config_, *stored)) continue;
                config_.drop_local_snapshot(*stored);
                if (stored == snapshot) leaf_gone = true;
            }
            if (leaf_gone) {
                // Named, not a braced list in the co_await: g++ 12 cannot keep it in the frame.
                std::vector<std::filesystem::path> changed{root / relpath};
                co_await hand_over(changed);
                continue;
            }
            auto file = factory_.cedar_file_for(root / relpath);
            co_await file->local_snapshot_exists(snapshot).wait();
        } catch (const async::Cancelled&) {
            throw;
        } catch (...) {
            log::failure(std::current_exception(), {{"action", "scanner:restore"}, {"relpath", relpath}});
        }
    }
}

}  // namespace cedar::engine
