// UploaderService: the folder's queue of local snapshots waiting to be published.
//
// Up to `concurrent_uploads` uploads at once, started in the order asked: each stored local
// snapshot is published on the grid (with any of its local ancestors not published yet) and
// then recorded as its path's current snapshot. Uploads of different files overlap so that
// the node sees many requests together (and commits them together); the snapshots of one file
// never do, because its state machine asks for the next only once the last one has ended. The database records an upload only after the snapshot and its content are
// on the grid; linking it in the personal directory and removing it from the local store are
// the caller's next steps. A failed upload goes back to its requester and is not retried here.
#pragma once

#include "async/asio.h"
#include "async/clock.h"
#include "async/completion.h"
#include "async/service.h"
#include "config/folder_config.h"
#include "engine/file_services.h"
#include "engine/work_queue.h"
#include "grid/grove_client.h"
#include "snapshot/snapshot.h"
#include "status/status.h"

#include <memory>

namespace cedar::engine {

class UploaderService : public async::Service, public ISnapshotUploader {
public:
    UploaderService(async::Executor ex, config::CedarFolderConfig& config, status::FolderStatus status,
                    grid::GroveClient& grove_client, async::Clock& clock);

    // The published snapshot. The caller has reported the relpath's upload as queued; the
    // service reports its start. On success the local snapshot's `remote_snapshot` is set.
    async::Completion<snapshot::RemoteSnapshot> upload_snapshot(std::shared_ptr<snapshot::LocalSnapshot> snapshot) override;

    // Publishes and records `snapshot` at once, outside the queue and without status reports:
    // for the folder's start-up, before the queue runs, when the node lost a snapshot whose
    // upload it had answered.
    asio::awaitable<snapshot::RemoteSnapshot> publish_now(std::shared_ptr<snapshot::LocalSnapshot> snapshot);

    std::size_t queued() const { return queue_.queued(); }

    // As many as the folder has files in flight (CedarFileFactory::files_in_flight): the
    // uploads that run together share the node client's batch requests and the flushes
    // before their links, so each file costs a fraction of a request.
    static constexpr std::size_t concurrent_uploads = 256;

protected:
    asio::awaitable<void> on_start() override;
    asio::awaitable<void> on_stop() override;

private:
    asio::awaitable<snapshot::RemoteSnapshot> perform_upload(const std::shared_ptr<snapshot::LocalSnapshot>& snapshot);

    config::CedarFolderConfig& config_;
    status::FolderStatus status_;
    grid::GroveClient& grove_client_;
    async::Clock& clock_;
    WorkQueue<std::shared_ptr<snapshot::LocalSnapshot>, snapshot::RemoteSnapshot> queue_;
};

}  // namespace cedar::engine
