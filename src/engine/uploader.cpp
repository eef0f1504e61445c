/*
 * Publishes local snapshots on the grid and records the result in the folder database. A request
 * enters through upload_snapshot and waits in the queue until a worker runs perform_upload, which
 * reports the start and leaves the rest to publish_now. Requests pushed before on_start has run
 * stay queued until the workers exist.
 */
#include "engine/uploader.h"

#include "engine/local_snapshot_service.h"
#include "log/log.h"
#include "snapshot/remote_format.h"

namespace cedar::engine {


// The work lambda captures `this`, which is harmless here because no worker runs before on_start.
// The failure handler only logs, since the requester has already received the exception.
UploaderService::UploaderService(async::Executor ex, config::CedarFolderConfig& config, status::FolderStatus status,
                                 grid::GroveClient& grove_client, async::Clock& clock)
    : Service(ex),
      config_(config),
      status_(std::move(status)),
      grove_client_(grove_client),
      clock_(clock),
      queue_(
          ex, [this](const std::shared_ptr<snapshot::LocalSnapshot>& snapshot) { return perform_upload(snapshot); },
          [](const std::shared_ptr<snapshot::LocalSnapshot>&, std::exception_ptr error) { log::failure(error); },
          concurrent_uploads) {}

async::Completion<snapshot::RemoteSnapshot> UploaderService::upload_snapshot(
    std::shared_ptr<snapshot::LocalSnapshot> snapshot) {
    log::Action action("cedar-folder:local-snapshots:upload_snapshot");
    return queue_.push(std::move(snapshot));
}

asio::awaitable<snapshot::RemoteSnapshot> UploaderService::perform_upload(
    const std::shared_ptr<snapshot::LocalSnapshot>& snapshot) {
    log::message("uploading");
    status_.upload_started(snapshot->relpath);
    co_return co_await publish_now(snapshot);
}

// Taken by value so that the coroutine shares ownership of the snapshot while it is suspended.
asio::awaitable<snapshot::RemoteSnapshot> UploaderService::publish_now(std::shared_ptr<snapshot::LocalSnapshot> snapshot) {
    auto started_at = clock_.now();
    auto author = config_.author();
    auto remote = co_await snapshot::write_snapshot_to_grove(
        snapshot, author, grove_client_,
        [this](const snapshot::LocalSnapshot& in_place) {
            if (!in_place_content_unchanged(config_, in_place)) {
                throw snapshot::InPlaceContentChanged(in_place.identifier, in_place.relpath);
            }
        },
        [this](const snapshot::LocalSnapshot& stored) { return config_.read_local_snapshot_content(stored); });
    log::message("", {{"remote_snapshot", remote.relpath}});
    // Set before the record is awaited, so it stays set even if storing the record then fails.
    snapshot->remote_snapshot = remote;
    // Shared with the records of the other uploads answered together.
    co_await config_.store_uploaded_snapshot_in_batch(remote.relpath, remote, started_at);
    log::message("upload_completed");
    co_return remote;
}

asio::awaitable<void> UploaderService::on_start() {
    queue_.start();
    co_return;
}

// Waits for the workers to end, because their uploads use this service's members.
asio::awaitable<void> UploaderService::on_stop() { co_await queue_.stop(); }

}  // namespace cedar::engine
