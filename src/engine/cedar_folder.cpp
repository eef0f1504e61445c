/*
 * Builds everything one folder needs, runs its services as children and answers the calls made on
 * the folder. The factory function prepares the folder's stored state first, then constructs the
 * parts so that each one receives those it depends on. Starting only spawns a task: that task may
 * first compare the local state with this device's personal directory, and the child services
 * start once that has succeeded. Requests such as a scan, a poll or a new snapshot are handed to
 * the part that does the work, and user-given paths are checked before any file's machine is
 * obtained.
 */
#include "engine/cedar_folder.h"

#include "async/cancelled.h"
#include "config/errors.h"
#include "engine/cedar_file.h"
#include "engine/cedar_file_factory.h"
#include "engine/crash_leftovers.h"
#include "engine/folder_ignores.h"
#include "engine/folder_root.h"
#include "engine/folder_writer.h"
#include "engine/local_snapshot_service.h"
#include "engine/personal_dmd_agreement.h"
#include "engine/remote_scanner.h"
#include "engine/remote_snapshot_cache.h"
#include "engine/scanner.h"
#include "engine/stash_cleanup.h"
#include "engine/uploader.h"
#include "fs/beneath.h"
#include "fs/relpath.h"
#include "log/log.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace cedar::engine {

// What the folder owns, in the order it is built (and destroyed in reverse).
struct CedarFolder::Parts {
    std::unique_ptr<FolderRootWatch> root;
    std::unique_ptr<FolderIgnores> ignores;
    // Shared rather than unique, because the folder keeps its own pointer to it and the startup
    // check's callback holds another copy.
    std::shared_ptr<IParticipants> participants;
    std::unique_ptr<RemoteSnapshotCacheService> cache;
    std::unique_ptr<LocalSnapshotCreator> creator;
    std::shared_ptr<LocalSnapshotService> local_snapshot_service;
    std::shared_ptr<UploaderService> uploader_service;
    std::unique_ptr<LocalCedarFolderFilesystem> filesystem;
    // Constructed from the cache, the filesystem and both services above, and itself handed to the
    // scanner and the downloader below. Members are destroyed in reverse order, so moving this
    // declaration would change which of them outlives the other.
    std::unique_ptr<CedarFileFactory> file_factory;
    std::shared_ptr<ScannerService> scanner_service;
    std::shared_ptr<RemoteScannerService> downloader_service;
};

std::shared_ptr<CedarFolder> CedarFolder::from_config(async::Executor ex, async::Clock& clock,
                                                      grid::GroveClient& grove_client, const std::string& name,
                                                      config::GlobalConfigDatabase& config,
                                                      status::IStatus& status_service, async::Cooperator* cooperator,
                                                      StartupCheck startup_check) {
    auto folder_config = config.get_cedar_folder(name);
    // The folder's flushes (stash files, the database's log) run beside the loop from now on.
    folder_config->offload().start_worker();
    // Before any part of the folder can write to its stash, or scan the folder.
    remove_stale_stash_files(*folder_config);
    record_folder_root_if_unknown(*folder_config);
    settle_interrupted_writes(*folder_config);
    status::FolderStatus folder_status(name, status_service);

    auto parts = std::make_unique<Parts>();
    parts->root = std::make_unique<FolderRootWatch>(*folder_config, folder_status);
    parts->ignores = std::make_unique<FolderIgnores>(folder_config->cedar_path(), folder_status);
    parts->participants =
        participants_from_collective(folder_config->collective_dircap(), folder_config->upload_dircap(), grove_client);
    parts->cache = std::make_unique<RemoteSnapshotCacheService>(ex, grove_client);
    parts->creator = std::make_unique<LocalSnapshotCreator>(*folder_config, clock, cooperator);
    parts->local_snapshot_service = std::make_shared<LocalSnapshotService>(ex, *folder_config, *parts->creator);
    parts->uploader_service =
        std::make_shared<UploaderService>(ex, *folder_config, folder_status, grove_client, clock);
    // The callback captures the config object itself, not the local pointer to it, so moving that
    // pointer into the folder at the end of this function leaves the reference valid.
    parts->filesystem =
        std::make_unique<LocalCedarFolderFilesystem>(ex, folder_config->cedar_path(), folder_config->stash_path(),
                                                     [&config = *folder_config] { return open_folder_root(config); },
                                                     &folder_config->offload());
    parts->file_factory = std::make_unique<CedarFileFactory>(
        ex, CedarFileParts{clock, *folder_config, grove_client, folder_status, *parts->local_snapshot_service,
                           *parts->uploader_service, parts->participants->writer(), *parts->cache,
                           *parts->filesystem});
    parts->scanner_service =
        ScannerService::from_config(ex, clock, *folder_config, *parts->file_factory, folder_status, parts->root.get(),
                                    parts->ignores.get());
    parts->downloader_service =
        RemoteScannerService::from_config(ex, clock, name, *folder_config, *parts->participants, *parts->file_factory,
                                          *parts->cache, status_service, parts->root.get(), parts->ignores.get());
    return std::make_shared<CedarFolder>(ex, clock, name, std::move(folder_config), std::move(folder_status),
                                         std::move(parts), startup_check);
}

// The raw pointers are read from parts_, not from the argument, which has already been moved from.
// Members are initialised in the order the class declares them, so parts_ has to be declared
// before each member that reads it.
CedarFolder::CedarFolder(async::Executor ex, async::Clock& clock, std::string name,
                         std::shared_ptr<config::CedarFolderConfig> config, status::FolderStatus folder_status,
                         std::unique_ptr<Parts> parts, StartupCheck startup_check)
    : Service(ex, [](std::exception_ptr error) { log::failure(error, {{"action", "cedar-folder:start"}}); },
              "cedar-folder"),
      ex_(ex), clock_(clock), folder_name_(std::move(name)), config_(std::move(config)),
      folder_status_(std::move(folder_status)), parts_(std::move(parts)), participants_(parts_->participants),
      cache_(parts_->cache.get()), local_snapshot_service_(parts_->local_snapshot_service.get()),
      uploader_service_(parts_->uploader_service.get()), file_factory_(parts_->file_factory.get()),
      ignores_(parts_->ignores.get()), scanner_service_(parts_->scanner_service.get()), downloader_service_(parts_->downloader_service.get()),
      startup_check_(startup_check), children_(std::make_shared<async::MultiService>(ex)) {}

// Defined here because Parts is complete only in this file, and destroying the unique_ptr that
// holds it needs the complete type.
CedarFolder::~CedarFolder() = default;

// Can still be false after on_start has returned, since the children are started by the task
// spawned there.
bool CedarFolder::children_started() const { return children_->running(); }

asio::awaitable<void> CedarFolder::on_start() {
    // The parent counts the folder as started at once; the children follow the agreement.
    startup_ = tasks().spawn(start_children());
    co_return;
}

// An exception from the check leaves this coroutine before any child is added or started, so the
// services never run on a state that was not agreed.
asio::awaitable<void> CedarFolder::start_children() {
    if (startup_check_ == StartupCheck::run) {
        co_await check_local_state();
    }
    // The services are added on the first start only. A start after a stop finds them in the list
    // already and just runs them again.
    if (children_->services().empty()) {
        co_await children_->add_service(parts_->local_snapshot_service);
        co_await children_->add_service(parts_->downloader_service);
        co_await children_->add_service(parts_->uploader_service);
        co_await children_->add_service(parts_->scanner_service);
    }
    co_await children_->start();
}

asio::awaitable<void> CedarFolder::on_stop() {
    // The stop has already cancelled the agreement's retrying, so no child starts afterwards.
    if (children_->running()) {
        // The files' machines are cancelled while the services are still running, and only then
        // are the services stopped. The factory's own stop below runs in both cases, whether or
        // not the children ever started.
        co_await file_factory_->cancel();
        co_await children_->stop();
    }
    // Before the children ever started, a machine may be waiting on the snapshot queue, which
    // will never take its request: its wait is ended here rather than waited for.
    co_await file_factory_->stop();
}

// Supplies the agreement with two callbacks: one finds this device's own directory among the
// participants, the other publishes a stored snapshot again. Both are handed over as callables, so
// the participants are listed when the agreement asks and not before.
asio::awaitable<void> CedarFolder::check_local_state() {
    auto participants = participants_;
    GetParticipants get_participants = [participants]() -> asio::awaitable<PersonalDirectory> {
        PersonalDirectory directory;
        directory.writer = &participants->writer();
        for (auto& participant : co_await participants->list()) {
            // Other participants are skipped. If none is this device, the reader stays null and
            // the directory is returned with its writer alone.
            if (!participant->is_self()) continue;
            // A reader already set means a second participant claims to be this device. Choosing
            // either could compare the local state with the wrong directory, so the check fails
            // instead.
            if (directory.reader) {
                throw std::runtime_error("Internal inconsistency: more than one participant is this device");
            }
            directory.reader = participant;
        }
        co_return directory;
    };
    // The children are not running yet at this point, so the snapshot goes through publish_now,
    // called directly on the uploader.
    PublishAgain publish_again = [uploader = uploader_service_](std::shared_ptr<snapshot::LocalSnapshot> snapshot) {
        return uploader->publish_now(std::move(snapshot));
    };
    co_await maybe_update_personal_dmd_to_local(clock_, *config_, std::move(get_participants), std::move(publish_again));
}

void CedarFolder::accept_root() { parts_->root->accept(); }

asio::awaitable<void> CedarFolder::scan_local() { co_await scanner_service_->scan_once().wait(); }

asio::awaitable<void> CedarFolder::poll_remote() { co_await downloader_service_->poll_once().wait(); }

asio::awaitable<std::vector<std::shared_ptr<IParticipant>>> CedarFolder::participants() {
    co_return co_await participants_->list();
}

asio::awaitable<void> CedarFolder::add_participant(const snapshot::RemoteAuthor& author,
                                                   const grid::Capability& participant_directory) {
    co_await participants_->add(author, participant_directory);
}

// The path and ignore checks come first, so a refused request throws before a file's machine is
// obtained or a snapshot asked for.
asio::awaitable<void> CedarFolder::add_snapshot(std::string relative_path) {
    const auto path = path_in_folder(relative_path);
    // The dereference relies on path_in_folder, which returns only paths with at least one
    // component below the folder.
    refuse_if_ignored(*fs::relpath_below(config_->cedar_path(), path));
    auto file = file_factory_->cedar_file_for(path);
    co_await file->create_update().wait();
    // The caller is told the snapshot is stored: it must then survive a power cut too.
    co_await config_->make_durable();
}

// The rules are refreshed before each decision, so the answer does not rest on what an earlier
// call had loaded. Whether the path already has a recorded state is passed along as well, because
// the decision takes it into account.
void CedarFolder::refuse_if_ignored(const std::string& relpath) {
    ignores_->refresh();
    const auto tracked = config_->find_currentsnapshot_pathstate(relpath) ? Tracked::yes : Tracked::no;
    // The false says the path is not a directory: a snapshot request is judged as one for a file.
    const auto decision = ignores_->rules()->decide(relpath, false, tracked);
    if (decision.ignored) {
        throw config::APIError(409, fmt::format("'{}' is ignored: {}", relpath, explain(decision)));
    }
}

// Without a path, the report holds only the rules and the state of the file they come from; the
// decision, the relative path and the directory flag are filled in only when a path is given.
IgnoreReport CedarFolder::ignore_report(std::optional<std::string> relative_path) {
    ignores_->refresh();
    IgnoreReport report;
    report.rules = ignores_->rules();
    report.file_read = ignores_->file_read();
    report.file_problem = ignores_->file_problem();
    if (relative_path) {
        const auto path = path_in_folder(*relative_path);
        const auto relpath = *fs::relpath_below(config_->cedar_path(), path);
        // Only a directory of the folder counts as one: a link to one is not entered, and
        // nothing outside the folder is probed.
        try {
            auto entry = fs::resolve_beneath(config_->cedar_path(), relpath, fs::MissingDirectories::stop);
            // An empty result, as for a path that does not exist, counts as not a directory, and
            // so does a failed lookup below. The report is still made in both cases.
            report.is_dir = entry && entry->info().is_dir;
        } catch (const std::exception&) {
            report.is_dir = false;
        }
        const auto tracked = config_->find_currentsnapshot_pathstate(relpath) ? Tracked::yes : Tracked::no;
        // Decided with the same rules object the report carries, so the decision and the listed
        // rules cannot disagree.
        report.decision = report.rules->decide(relpath, report.is_dir, tracked);
        report.relpath = relpath;
    }
    return report;
}

// Turns a user's relative path into one below the folder, or throws: 400 for a NUL, 406 for a path
// that leaves the folder or names the folder itself. With the folder "/data/docs" and the
// components "sub" and "a.txt", the result is "/data/docs/sub/a.txt".
std::filesystem::path CedarFolder::path_in_folder(const std::string& relative_path) const {
    // The system would read a path only up to its NUL, so "a\0b" would name the file "a".
    if (relative_path.find('\0') != std::string::npos) {
        throw config::APIError(400, "A path cannot contain a NUL character");
    }
    const auto folder = config_->cedar_path();
    // Nothing is resolved on disk here; whoever opens the file opens it beneath the folder
    // without following links.
    const auto kept = fs::components_inside(relative_path);
    if (!kept) {
        throw config::APIError(406, fmt::format("'{}' is not inside the folder '{}'", relative_path, folder_name_));
    }
    // With no components left, the loop below would return the folder's own path, and callers
    // would treat the folder as a file.
    if (kept->empty()) {
        throw config::APIError(406, fmt::format("'{}' names the folder '{}' itself, not a file inside it",
                                                relative_path, folder_name_));
    }
    auto path = folder;
    // Appending an absolute path with /= would replace everything before it, so this loop depends
    // on components_inside yielding plain names.
    for (const auto& part : *kept) path /= part;
    return path;
}

}  // namespace cedar::engine
