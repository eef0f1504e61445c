// CedarFolder: the service that synchronises one folder.
//
// It builds and owns the folder's engine: the participants, the snapshot cache, the local
// snapshot service, the uploader, the file state machines' factory with the filesystem writer,
// the local scanner and the remote scanner. Its child services start in this order: the local
// snapshot service, the remote scanner, the uploader, the scanner; they stop in reverse order.
//
// Start returns at once; the children start only once the personal directory agrees with the
// folder database (retried every 5 seconds while the node cannot be reached), so a folder whose
// node is away neither scans nor polls by itself. A stop during that agreement ends it and
// starts nothing. Stop first cancels the machines' retry waits and waits until every machine
// is idle (transfers under way finish), then stops the children.
//
// The operations below are what the HTTP API calls on a folder. Loop thread only.
#pragma once

#include "async/asio.h"
#include "async/clock.h"
#include "async/cooperator.h"
#include "async/service.h"
#include "async/task_group.h"
#include "config/folder_config.h"
#include "config/global_config.h"
#include "engine/cedar_file.h"
#include "engine/file_history.h"
#include "engine/ignore_rules.h"
#include "engine/participants.h"
#include "grid/grove_client.h"
#include "snapshot/author.h"
#include "status/status.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cedar::engine {

class CedarFileFactory;
class FolderIgnores;
class LocalCedarFolderFilesystem;
class LocalSnapshotCreator;
class LocalSnapshotService;
class RemoteScannerService;
class RemoteSnapshotCacheService;
class ScannerService;
class UploaderService;

// The ignore rules in force, and what they make of one path (`cedar-folder ignored`).
struct IgnoreReport {
    std::shared_ptr<const IgnoreRules> rules;
    // A ".cedarignore" was read; or why what is at its name is not used.
    bool file_read = false;
    std::optional<std::string> file_problem;
    // For a path asked about: its relpath, whether it is a directory on disk, and the decision.
    std::optional<std::string> relpath;
    bool is_dir = false;
    std::optional<IgnoreDecision> decision;
};

// Whether a folder makes its personal directory agree with its database before its children
// start. The daemon may skip it (a start-up option for tests and recovery).
enum class StartupCheck { run, skip };

class CedarFolder : public async::Service {
public:
    // Builds the folder `name` of `config`. `cooperator` runs the stash copies' slices (null:
    // each copy runs its own). Everything given must outlive the folder. What the folder's
    // database records is dated by `config`'s clock, which must read the time `clock` reads
    // (the real time, or a test's one manual clock given to both).
    static std::shared_ptr<CedarFolder> from_config(async::Executor ex, async::Clock& clock,
                                                    grid::GroveClient& grove_client, const std::string& name,
                                                    config::GlobalConfigDatabase& config,
                                                    status::IStatus& status_service,
                                                    async::Cooperator* cooperator = nullptr,
                                                    StartupCheck startup_check = StartupCheck::run);
    ~CedarFolder() override;

    // "cedar-folder-{name}".
    std::string service_name() const { return "cedar-folder-" + folder_name_; }
    const std::string& folder_name() const { return folder_name_; }
    config::CedarFolderConfig& config() { return *config_; }
    const status::FolderStatus& folder_status() const { return folder_status_; }
    CedarFileFactory& file_factory() { return *file_factory_; }
    LocalSnapshotService& local_snapshot_service() { return *local_snapshot_service_; }
    UploaderService& uploader_service() { return *uploader_service_; }
    ScannerService& scanner_service() { return *scanner_service_; }
    RemoteScannerService& downloader_service() { return *downloader_service_; }
    IParticipants& participants_service() { return *participants_; }
    RemoteSnapshotCacheService& snapshot_cache() { return *cache_; }
    FolderIgnores& ignores() { return *ignores_; }
    // The children have started (the start-up agreement is done).
    bool children_started() const;

    // A local scan; completes when every changed file found has become a stored local
    // snapshot. Runs also while the start-up agreement is still retrying.
    asio::awaitable<void> scan_local();
    // A remote poll; completes when the poll has ended and what it found new is written (or
    // has been waited for as long as a poll waits), also what an earlier poll handed over and
    // is still being written; fails with config::APIError 500 ("Poll failed: {reason}") when it
    // failed (RemoteScannerService::poll_once). Polls listing later are not held back by it.
    asio::awaitable<void> poll_remote();
    asio::awaitable<std::vector<std::shared_ptr<IParticipant>>> participants();
    // Value errors of IParticipants::add reach the caller.
    asio::awaitable<void> add_participant(const snapshot::RemoteAuthor& author,
                                          const grid::Capability& participant_directory);
    // A local snapshot of the file at `relative_path` (relative to the folder directory,
    // normalised lexically); completes once it is stored, before any upload. A path that is
    // absolute, leaves the folder or names the folder itself fails with APIError 406; one the
    // ignore rules ignore with APIError 409 "'{path}' is ignored: {why}".
    asio::awaitable<void> add_snapshot(std::string relative_path);
    // Ends the conflict of the file at `relative_path` (CedarFile::resolve_conflict), once the
    // file's machine is idle; completes when the resolution is stored, before its upload.
    // `from` names the participant whose version `theirs` keeps (needed when several
    // conflict). With `both`, the conflict files then become ordinary files of the folder.
    // APIError: 406 as add_snapshot; 409 "'{path}' has no conflict to resolve"; 400 for a
    // `from` that names no conflicting participant, or is missing when several conflict.
    asio::awaitable<void> resolve_conflict(std::string relative_path, KeepVersion keep,
                                           std::optional<std::string> from);
    // The versions of a file (file_history.h), and the folder's deleted files.
    asio::awaitable<HistoryPage> history(std::string relative_path, std::size_t limit,
                                         std::optional<std::string> after);
    asio::awaitable<std::vector<DeletedFile>> deleted_files(std::size_t limit, std::size_t offset);
    // Writes the content of version `version_id` of the file back, to the file or to `to`
    // (which must not exist), as a new local change: a snapshot that descends from the
    // target's current version, published like any edit. Returns the target's relpath.
    // APIError: 404 for a version not found; 400 for a deletion or an unreadable version;
    // 409 for `to` that exists, or a target that is conflicted.
    asio::awaitable<std::string> restore(std::string relative_path, std::string version_id,
                                         std::optional<std::string> to);
    // The rules in force (the ignore file read again if it changed) and, given a path (checked
    // as add_snapshot says), what they decide for it.
    IgnoreReport ignore_report(std::optional<std::string> relative_path);
    // Takes the directory now at the folder's path as the folder's, ending a pause for a
    // directory that went or was replaced. APIError 409 when no directory is there.
    void accept_root();
    // Makes the personal directory agree with the folder database, retrying every 5 seconds.
    asio::awaitable<void> check_local_state();

    // Use from_config.
    struct Parts;
    CedarFolder(async::Executor ex, async::Clock& clock, std::string name,
                std::shared_ptr<config::CedarFolderConfig> config, status::FolderStatus folder_status,
                std::unique_ptr<Parts> parts, StartupCheck startup_check);

protected:
    asio::awaitable<void> on_start() override;
    asio::awaitable<void> on_stop() override;

private:
    asio::awaitable<void> start_children();
    // The absolute path of a file named relative to the folder (checked as add_snapshot says).
    std::filesystem::path path_in_folder(const std::string& relative_path) const;
    HistorySources history_sources();
    // APIError 409 when the rules ignore the file `relpath`.
    void refuse_if_ignored(const std::string& relpath);

    async::Executor ex_;
    async::Clock& clock_;
    std::string folder_name_;
    std::shared_ptr<config::CedarFolderConfig> config_;
    status::FolderStatus folder_status_;
    std::unique_ptr<Parts> parts_;
    std::shared_ptr<IParticipants> participants_;
    RemoteSnapshotCacheService* cache_;
    LocalSnapshotService* local_snapshot_service_;
    UploaderService* uploader_service_;
    CedarFileFactory* file_factory_;
    FolderIgnores* ignores_;
    ScannerService* scanner_service_;
    RemoteScannerService* downloader_service_;
    StartupCheck startup_check_;
    std::shared_ptr<async::MultiService> children_;
    std::optional<async::Task<void>> startup_;
};

}  // namespace cedar::engine
