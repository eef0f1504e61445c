// The remote scanner: finds other participants' changes and hands them to the file state
// machines.
//
// A poll lists the folder's participants, reads every other participant's personal directory
// and, for every file whose listed snapshot differs from the one recorded here, reads that
// snapshot with its history through the snapshot cache. Unless it is already part of our own
// history, it goes to the path's machine (`found_new_remote`), which downloads it or declares a
// conflict. The poll waits until every machine it handed work to is idle again.
//
// What other participants list is not trusted: an entry name that does not demangle is skipped
// (logged, and reported once), a participant whose directory cannot be read fails only its own
// part of the poll (the others are still processed, and the poll then fails so that its time is
// not recorded as a success), and a snapshot whose signed relpath is not a plain relative path
// inside the folder is refused before anything is downloaded.
//
// Polls run every `poll_interval` seconds and on request (`poll_once`), never two at once.
// Loop thread only.
#pragma once

#include "async/asio.h"
#include "async/clock.h"
#include "async/completion.h"
#include "async/periodic_service.h"
#include "async/service.h"
#include "async/task_group.h"
#include "config/folder_config.h"
#include "engine/participants.h"
#include "status/status.h"

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace cedar::engine {

class CedarFileFactory;
class FolderRootWatch;
class RemoteSnapshotCacheService;

class RemoteScannerService : public async::Service {
public:
    // `poll_interval` in seconds; null for polls on request only. Everything given must
    // outlive the service.
    RemoteScannerService(async::Executor ex, async::Clock& clock, std::string folder_name,
                         config::CedarFolderConfig& folder_config, IParticipants& participants,
                         CedarFileFactory& file_factory, RemoteSnapshotCacheService& cache,
                         status::IStatus& status_service, std::optional<double> poll_interval,
                         FolderRootWatch* root = nullptr);
    ~RemoteScannerService() override;

    // With the folder's own poll interval.
    static std::shared_ptr<RemoteScannerService> from_config(async::Executor ex, async::Clock& clock,
                                                             std::string name, config::CedarFolderConfig& config,
                                                             IParticipants& participants,
                                                             CedarFileFactory& file_factory,
                                                             RemoteSnapshotCacheService& cache,
                                                             status::IStatus& status_service,
                                                             FolderRootWatch* root = nullptr);

    // A poll as soon as possible: completes when the poll running now ends, or else when the
    // poll this request begins ends. Never fails (a failed poll is logged).
    async::Completion<void> poll_once();

protected:
    asio::awaitable<void> on_start() override;
    asio::awaitable<void> on_stop() override;

private:
    struct Candidate {
        std::string relpath;
        grid::Capability snapshot_cap;
        std::shared_ptr<IParticipant> participant;
    };

    asio::awaitable<void> poll_job();
    asio::awaitable<void> poll();
    asio::awaitable<void> process(Candidate candidate);
    void report_once(const std::string& key, const std::string& message);

    async::Executor ex_;
    async::Clock& clock_;
    std::string folder_name_;
    config::CedarFolderConfig& config_;
    FolderRootWatch* root_;
    IParticipants& participants_;
    CedarFileFactory& factory_;
    RemoteSnapshotCacheService& cache_;
    status::IStatus& status_;
    std::shared_ptr<async::PeriodicService> poller_;
    std::set<std::string> reported_;
    // The candidates' work: it may outlive the poll that began it when another candidate fails
    // first. Last member: destroyed first.
    async::TaskGroup tasks_;
};

}  // namespace cedar::engine
