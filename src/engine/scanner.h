// The local scanner: finds what changed in the synchronised directory since the folder database
// last recorded it, and hands each changed path to its file state machine as a local change.
//
// A scan compares what is on disk with the recorded path states (size, modification time,
// change time; content is never read). A regular file whose state
// differs from the recorded one, or that has none, is new or changed; a recorded path where
// nothing exists any more is deleted, unless its deletion is already recorded. Conflict files
// ("….conflict-…"), the filesystem writer's staging names ("….snaptmp") and whatever the
// folder's ignore rules ignore (engine/folder_ignores.h, read again at each scan when the
// ignore file changed) are never handed over: an ignored file is neither snapshotted nor, when
// it goes, deleted on other devices, and an ignored directory is not entered.
//
// The walk runs in cooperative slices and never follows a symbolic link: a link (to a directory
// or anything else) is an entry of its own that is not synchronised, so a cycle of links cannot
// loop and nothing outside the folder is read. An unchanged file costs one fstatat and one
// lookup in the recorded states, which are read for the whole folder in one query. A name that
// is not valid UTF-8 cannot be published (relpaths are UTF-8 on the grid): it is skipped and
// reported once, unless it is ignored.
//
// `ScannerService` scans every `scan_interval` seconds and on request (`scan_once`), hands the
// changed paths of a scan to their machines in groups (a full scan while its walk goes on,
// `early_hand_over` at a time), and at
// start hands the local snapshots stored before the last stop back to their machines so that
// they are uploaded. With periodic scans on, it also watches the folder (engine/folder_watch.h):
// each batch of changes is a scan of the changed paths only, a lost batch (the event queue
// overflowed) a scan of the whole folder, and the periodic scan stays as the backstop. Scans of
// either kind never overlap. Loop thread only.
#pragma once

#include "async/asio.h"
#include "async/clock.h"
#include "async/completion.h"
#include "async/cooperator.h"
#include "async/periodic_service.h"
#include "async/service.h"
#include "async/task_group.h"
#include "async/semaphore.h"
#include "config/folder_config.h"
#include "engine/folder_watch.h"
#include "fs/path_state.h"
#include "status/status.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace cedar::engine {

class CedarFileFactory;
class FolderIgnores;
class FolderRootWatch;
class IgnoreRules;

using OnPath = std::function<void(const std::filesystem::path&)>;

// What one walk saw, so that the search for deleted files need neither read the recorded paths
// again nor probe those the walk met.
struct WalkSeen {
    // Every recorded path state, as the walk read them.
    std::vector<config::CurrentPathState> rows;
    // Parallel to `rows`: the walk met a regular file or a directory at that relpath.
    std::vector<bool> present;
    // Our own downloads being put in place, by relpath: the size and modification time each
    // leaves (engine/folder_writer.h). A file that holds them is that download before its
    // record, not a local change; the record that follows holds its whole state.
    std::unordered_map<std::string, fs::PathState> placing;
    // Names reported as unpublishable, so that each is reported once per scanner.
    std::set<std::string>* reported_names = nullptr;
    // Called with each directory the walk enters (open as the descriptor), before its entries
    // are read.
    std::function<void(int dir_fd, const std::string& relpath)> on_directory;
};

// Walks the folder and calls `on_new_file` with the absolute path of every regular file whose
// state differs from the recorded one (and that is not one of our downloads being placed), in
// walk order (each directory before its contents,
// names in byte order). Reports "File {relpath} was a file, and now is a directory." (or
// "... now is not.") for a recorded path that is no longer a regular file. One step of the
// walk per cooperative step. `seen` (optional) collects what the walk met. An entry that
// `ignore` ignores is passed over (a directory is not entered) and counts as present.
//
// With `pause`, the walk stops between two steps whenever `pause.due()` holds and goes on once
// `pause.then()` has completed: the caller can start on what was found so far (the walk of a
// large folder need not end before its first changes are handed over).
struct WalkPause {
    std::function<bool()> due;
    std::function<asio::awaitable<void>()> then;
};
asio::awaitable<void> find_updated_files(async::Cooperator& scheduler, config::CedarFolderConfig& folder_config,
                                         OnPath on_new_file, status::FolderStatus status,
                                         WalkSeen* seen = nullptr, const IgnoreRules* ignore = nullptr,
                                         WalkPause pause = {});

// As find_updated_files, for the entries at `relpaths` only (none below another), and for a
// directory everything below it. `seen` gets the recorded rows of those relpaths and of every
// relpath below them, for find_deleted_files.
asio::awaitable<void> find_changed_files(async::Cooperator& scheduler, config::CedarFolderConfig& folder_config,
                                         const std::set<std::string>& relpaths, OnPath on_new_file,
                                         status::FolderStatus status, WalkSeen& seen,
                                         const IgnoreRules* ignore = nullptr);

// Calls `on_deleted_file` with the absolute path of every recorded relpath where nothing exists
// (a final symbolic link followed) and whose deletion is recorded neither as the youngest
// stored local snapshot nor as the current remote snapshot. With `seen` (from the walk just
// made), its rows are the recorded paths and those present are not probed. A path that
// `ignore` ignores is never reported: its disappearance is not published.
asio::awaitable<void> find_deleted_files(async::Cooperator& scheduler, config::CedarFolderConfig& folder_config,
                                         OnPath on_deleted_file, status::FolderStatus status,
                                         const WalkSeen* seen = nullptr, const IgnoreRules* ignore = nullptr);

class ScannerService : public async::Service {
public:
    // `scan_interval` in whole seconds; null for scans on request only. `factory` must outlive
    // the service, and so must `root` when given: with it, a scan while the folder's directory
    // is gone or replaced finds nothing (and does not count as a completed scan). `ignores`
    // (the folder's, shared with the remote scanner and the API) must outlive the service;
    // without it the scanner keeps rules of its own for the folder.
    ScannerService(async::Executor ex, async::Clock& clock, config::CedarFolderConfig& folder_config,
                   CedarFileFactory& file_factory, status::FolderStatus status,
                   std::optional<double> scan_interval, FolderRootWatch* root = nullptr,
                   FolderIgnores* ignores = nullptr);
    ~ScannerService() override;

    // The folder's own scan interval.
    static std::shared_ptr<ScannerService> from_config(async::Executor ex, async::Clock& clock,
                                                       config::CedarFolderConfig& folder_config,
                                                       CedarFileFactory& file_factory, status::FolderStatus status,
                                                       FolderRootWatch* root = nullptr,
                                                       FolderIgnores* ignores = nullptr);

    // A scan as soon as possible: completes when the scan running now completes, or else when
    // the scan this request begins completes. Never fails (a failed scan is logged).
    async::Completion<void> scan_once();

    // A full scan hands over the changes it found each time this many are waiting, before its
    // walk ends.
    static constexpr std::size_t early_hand_over = 32;

    // Completes when the restoration begun at start has ended (at once when none is running).
    asio::awaitable<void> restoration_done();

    // Replaces inotify_add_watch (tests: watches that run out); before start.
    void use_add_watch(FolderWatch::AddWatch add_watch) { add_watch_ = std::move(add_watch); }
    // Scans of changed paths completed since start.
    std::size_t change_scans() const { return change_scans_; }
    // Whether the folder's directories are being watched now.
    bool watching() const { return watch_ && watch_->is_open(); }

protected:
    asio::awaitable<void> on_start() override;
    asio::awaitable<void> on_stop() override;

private:
    asio::awaitable<void> scan_job();
    // False when the folder is paused and nothing was scanned.
    asio::awaitable<bool> scan();
    // Scans the changed paths the watch reported, one batch after another.
    asio::awaitable<void> follow_changes();
    asio::awaitable<void> scan_changes(const std::set<std::string>& relpaths);
    using Made = std::vector<async::Completion<std::shared_ptr<snapshot::LocalSnapshot>>>;
    // Hands each path to its machine; completes when every local snapshot is stored.
    asio::awaitable<void> hand_over(const std::vector<std::filesystem::path>& to_update);
    // Hands the paths from `handed` on to their machines, adding their completions to `made`.
    asio::awaitable<void> start_hand_over(const std::vector<std::filesystem::path>& to_update,
                                          std::size_t& handed, Made& made);
    // Completes when every one of `made` is stored; fails with the first failure.
    static asio::awaitable<void> finish_hand_over(Made& made);
    // The hit handler of both searches: conflict files stay out unless tracked.
    OnPath keeper(std::vector<std::filesystem::path>& to_update);
    WalkSeen walk_seen();
    asio::awaitable<void> restore_local_snapshots();

    async::Executor ex_;
    async::Clock& clock_;
    config::CedarFolderConfig& config_;
    CedarFileFactory& factory_;
    status::FolderStatus status_;
    FolderRootWatch* root_;
    std::unique_ptr<FolderIgnores> own_ignores_;
    FolderIgnores* ignores_;
    std::unique_ptr<async::Cooperator> scheduler_;
    std::shared_ptr<async::PeriodicService> periodic_;
    std::set<std::string> reported_names_;
    std::optional<async::Task<void>> restoration_;
    std::optional<double> scan_interval_;
    FolderWatch::AddWatch add_watch_;
    std::unique_ptr<FolderWatch> watch_;
    async::AsyncLock scan_lock_;
    std::size_t change_scans_ = 0;
    // The ignore rules' generation the last full scan used: once they moved, what they stopped
    // ignoring was never entered nor watched, and only a full scan finds it.
    std::uint64_t rules_generation_ = 0;
};

}  // namespace cedar::engine
