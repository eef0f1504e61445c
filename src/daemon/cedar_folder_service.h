// CedarFolderService: the root of the running daemon.
//
// It owns the status service, the one grove client of the process, the HTTP API's router and
// a tree of child services that starts in this order and stops in the reverse one: the API
// listener, the node-connection watcher (ConnectedGroveService), then one CedarFolder per
// configured folder in the configuration's order. Folders created or joined later are added
// at the end of the tree (and started when the root runs); a folder that is left leaves it.
//
// Once the listener is bound, the real client endpoint ("tcp:127.0.0.1:{port}") is stored in
// the configuration, which rewrites the `api_client_endpoint` file; a listener that cannot
// listen stores null instead and ends `run` with the failure. After a stop the file reads
// "not running".
//
// The HTTP API (daemon/api/web_api.h) is built with the service: its /v1 routes are added by the
// constructor, and so is the status stream (daemon/api/status_stream.h) at /v1/status; the invite
// routes go into `web_api().experimental_router()`. The listener serves the API's handler, so
// routes added later are served too.
//
// Loop thread only. The configuration, the clock and the log must outlive the service; the
// service must be stopped before it is destroyed.
#pragma once

#include "async/clock.h"
#include "async/completion.h"
#include "async/cooperator.h"
#include "async/lifecycle.h"
#include "async/service.h"
#include "async/task_group.h"
#include "config/global_config.h"
#include "daemon/api/status_stream.h"
#include "daemon/api/web_api.h"
#include "daemon/connected_grove_service.h"
#include "daemon/folder_invites.h"
#include "engine/cedar_folder.h"
#include "grid/grove_client.h"
#include "log/plain_log.h"
#include "status/status_service.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cedar::daemon {

class ApiListenerService;

// What a root service may be given instead of its defaults.
struct CedarFolderServiceOptions {
    // Null: a client for the URL in the node directory's "node.url".
    std::shared_ptr<grid::GroveClient> grove_client;
    // Null: the node directory's "grove.cfg" is read when the watcher starts.
    ConnectedGroveService::FindHappyShares find_happy_shares;
    // Handed to every folder (null: each stash copy runs its own slices).
    async::Cooperator* cooperator = nullptr;
    engine::StartupCheck startup_check = engine::StartupCheck::run;
    // Null: connections of the Magic Wormhole client library (for invites and joins).
    WormholeFactory wormhole_factory;
};

class CedarFolderService final : public async::Service {
public:
    // Builds the whole tree; starts nothing. Fails when the grove client cannot be made (no
    // "node.url") or a configured folder cannot be opened.
    CedarFolderService(async::Executor ex, async::Clock& clock, config::GlobalConfigDatabase& config,
                       log::PlainLog& log, CedarFolderServiceOptions options = {});
    ~CedarFolderService() override;

    // Starts the tree, waits for the first poll of the node and reports it, then registers with
    // `lifecycle` a before-shutdown step that stops the tree; completes when shutdown begins,
    // or fails when the API could not listen (the tree is then still stopped by that step).
    // When shutdown has begun already, stops the tree itself before completing.
    asio::awaitable<void> run(async::Lifecycle& lifecycle);

    // The running folder service of that name; config::NoSuchCedarFolder (404) otherwise.
    std::shared_ptr<engine::CedarFolder> get_folder_service(const std::string& name) const;
    // Makes the service of the configured folder `name` and adds it at the end of the tree
    // (started at once when the root runs).
    asio::awaitable<std::shared_ptr<engine::CedarFolder>> add_service_for_folder(const std::string& name);

    // A new folder administered by this device: its grid objects, its configuration and its
    // running service (folder_management.cpp). `local_dir` must be an existing directory;
    // `scan_interval` null means no periodic scan. config::APIError 409 for a name in use
    // (before anything is made), 400 for a scan interval that is not positive, and the
    // configuration's own refusals; grid failures (InsufficientStorageServers while the node
    // lacks storage servers) propagate.
    asio::awaitable<void> create_folder(std::string name, std::string author_name, std::filesystem::path local_dir,
                                        std::int64_t poll_interval, std::optional<std::int64_t> scan_interval);
    // Stops the folder and removes it with its state. 404 when there is no such folder; 409 for
    // a folder this device administers unless `really_delete_write_capability` (nothing changes);
    // 500 with "details" (directory -> error text) for state directories that could not be
    // removed, the folder being gone all the same.
    asio::awaitable<void> leave_folder(std::string name, bool really_delete_write_capability);

    // Invites another device to the running folder `folder_name` (folder_invites.h); completes
    // with the new invite once its code is known.
    asio::awaitable<std::shared_ptr<invites::Invite>> invite_to_folder(std::string folder_name, std::string participant_name,
                                                              std::string mode);
    // Joins a folder with a code from another device and completes with the inviter's final
    // message. The caller starts the new folder's service (add_service_for_folder).
    asio::awaitable<nlohmann::ordered_json> join_folder(invites::JoinRequest request);
    // The invite managers of the folders.
    FolderInvites& folder_invites() { return *invites_; }

    WebApi& web_api() { return web_api_; }
    status::EventsWebSocketStatusService& status_service() { return *status_; }
    grid::GroveClient& grove_client() { return *grove_client_; }
    ConnectedGroveService& connected_grove_service() { return *watcher_; }
    config::GlobalConfigDatabase& config() { return config_; }
    // The folder services, in tree order.
    const std::vector<std::shared_ptr<engine::CedarFolder>>& folder_services() const { return folders_; }

protected:
    asio::awaitable<void> on_start() override;
    asio::awaitable<void> on_stop() override;

private:
    std::shared_ptr<engine::CedarFolder> make_folder_service(const std::string& name);
    asio::awaitable<void> publish_client_endpoint();
    asio::awaitable<void> log_when_restored();
    asio::awaitable<void> before_shutdown();
    asio::awaitable<void> leave_folder_steps(std::string name, bool really_delete_write_capability);

    async::Executor ex_;
    async::Clock& clock_;
    config::GlobalConfigDatabase& config_;
    log::PlainLog& log_;
    CedarFolderServiceOptions options_;
    std::unique_ptr<status::EventsWebSocketStatusService> status_;
    // Serves /v1/status; the listener (stopped before this goes) runs its connections.
    StatusStream status_stream_;
    std::shared_ptr<grid::GroveClient> grove_client_;
    WebApi web_api_;
    std::shared_ptr<ApiListenerService> listener_;
    std::shared_ptr<ConnectedGroveService> watcher_;
    std::vector<std::shared_ptr<engine::CedarFolder>> folders_;
    std::unique_ptr<FolderInvites> invites_;
    // The tree. Its children are added at the first start: adding to a parent that is not
    // running is the only way to add without starting, and it needs the loop.
    std::shared_ptr<async::MultiService> children_;
    bool tree_built_ = false;
    // Completed when the daemon is to end; failed when the API could not listen.
    async::Completion<void> run_result_;
};

}  // namespace cedar::daemon
