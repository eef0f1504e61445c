#include "daemon/cedar_folder_service.h"

#include "async/cancelled.h"
#include "config/endpoints.h"
#include "config/errors.h"
#include "daemon/api/api_listener.h"
#include "daemon/api/ignore_routes.h"
#include "daemon/api/invite_routes.h"
#include "daemon/api/v1_routes.h"
#include "daemon/api/version_routes.h"
#include "log/log.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <exception>

namespace cedar::daemon {

CedarFolderService::CedarFolderService(async::Executor ex, async::Clock& clock, config::GlobalConfigDatabase& config,
                                       log::PlainLog& log, CedarFolderServiceOptions options)
    : Service(ex, [](std::exception_ptr error) { log::failure(error, {{"action", "cedar-folder-service"}}); },
              "cedar-folder-service"),
      ex_(ex),
      clock_(clock),
      config_(config),
      log_(log),
      options_(std::move(options)),
      status_(std::make_unique<status::EventsWebSocketStatusService>(clock)),
      status_stream_(*status_, StatusStreamOptions{status_stream_max_queued_bytes, &clock}),
      grove_client_(options_.grove_client ? options_.grove_client
                                          : grid::create_grove_client_for_directory(ex, config.grove_node_directory())),
      web_api_([&config] { return config.api_token(); }, log),
      children_(std::make_shared<async::MultiService>(ex)),
      run_result_(ex) {
    add_v1_routes(web_api_.v1_router(), *this);
    add_version_routes(web_api_.v1_router(), *this);
    add_ignore_routes(web_api_.v1_router(), *this);
    web_api_.set_status_handler([this](net::ServerRequest& request) { return status_stream_.handle(request); });
    listener_ = std::make_shared<ApiListenerService>(ex, config_.api_endpoint(), web_api_.handler());
    auto find_happy = options_.find_happy_shares ? options_.find_happy_shares
                                                 : happy_shares_finder(config_.grove_node_directory());
    watcher_ = std::make_shared<ConnectedGroveService>(ex, clock, *status_, grove_client_, std::move(find_happy));
    // The plain log is what a service's journal holds: why the node cannot be used belongs there.
    watcher_->on_problem(
        [this](const std::string& problem) { log_.log(log::LogLevel::warn, "Grove node: " + problem); });
    invites_ = std::make_unique<FolderInvites>(
        ex, config_, *grove_client_,
        [this](const std::string& name) { return get_folder_service(name)->folder_status(); },
        options_.wormhole_factory, log_);
    add_invite_routes(web_api_.experimental_router(), *this, *invites_);
    for (const auto& name : config_.list_cedar_folders()) {
        folders_.push_back(make_folder_service(name));
    }
}

CedarFolderService::~CedarFolderService() = default;

std::shared_ptr<engine::CedarFolder> CedarFolderService::make_folder_service(const std::string& name) {
    return engine::CedarFolder::from_config(ex_, clock_, *grove_client_, name, config_, *status_,
                                            options_.cooperator, options_.startup_check);
}

std::shared_ptr<engine::CedarFolder> CedarFolderService::get_folder_service(const std::string& name) const {
    auto it = std::find_if(folders_.begin(), folders_.end(),
                           [&](const auto& folder) { return folder->folder_name() == name; });
    // The result is never the end iterator's, so callers such as the lambda given to FolderInvites
    // use it without a check.
    if (it == folders_.end()) {
        throw config::NoSuchCedarFolder(name);
    }
    return *it;
}

asio::awaitable<std::shared_ptr<engine::CedarFolder>> CedarFolderService::add_service_for_folder(
    const std::string& name) {
    auto folder = make_folder_service(name);
    folders_.push_back(folder);
    // Before the first start the folder is only listed: on_start's loop adds every listed folder,
    // and adding it here as well would put it into the tree twice.
    if (tree_built_) {
        co_await children_->add_service(folder);
    }
    co_return folder;
}

asio::awaitable<void> CedarFolderService::on_start() {
    co_await invites_->start();
    if (!tree_built_) {
        tree_built_ = true;
        co_await children_->add_service(listener_);
        co_await children_->add_service(watcher_);
        for (const auto& folder : folders_) {
            co_await children_->add_service(folder);
        }
    }
    try {
        co_await children_->start();
    } catch (...) {
        // The tree is stopped again; an endpoint left from an earlier run must not be believed.
        config_.set_api_client_endpoint(std::nullopt);
        throw;
    }
    co_await publish_client_endpoint();
    config_.write_api_client_endpoint();
    log_.log(log::LogLevel::info, "Completed initial Cedar Folder setup");
}

asio::awaitable<void> CedarFolderService::publish_client_endpoint() {
    try {
        auto bound = co_await listener_->bound_endpoint();
        if (bound.kind == net::Endpoint::Kind::tcp) {
            // make_address throws when the host is not a numeric address; the handler below then
            // treats that like a failed listener.
            asio::ip::tcp::endpoint address(asio::ip::make_address(bound.host), bound.port);
            // An address without a client form leaves the configured endpoint as it was, and so
            // does a listener that is not TCP.
            if (auto client = config::client_endpoint_from_address(address)) {
                config_.set_api_client_endpoint(*client);
            }
        }
    } catch (...) {
        // Cancellation means that this wait was ended, not that the listener failed, so it must
        // not be stored as the result of run.
        if (async::is_cancellation(std::current_exception())) {
            throw;
        }
        config_.set_api_client_endpoint(std::nullopt);
        if (!run_result_.done()) {
            run_result_.set_exception(std::current_exception());
        }
    }
}

asio::awaitable<void> CedarFolderService::on_stop() {
    std::exception_ptr failure;
    try {
        // Running invites first: their exchanges use the folders' configurations.
        co_await invites_->stop();
        co_await children_->stop();
    } catch (...) {
        // Held back until the endpoint has been cleared, so that a failing stop does not leave the
        // old endpoint published.
        failure = std::current_exception();
    }
    config_.set_api_client_endpoint(std::nullopt);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> CedarFolderService::run(async::Lifecycle& lifecycle) {
    co_await start();
    bool happy = co_await watcher_->is_happy_connections();
    log_.log(log::LogLevel::info, fmt::format("Connected to {} storage-servers", watcher_->connected_servers()));
    if (!happy) {
        log_.log(log::LogLevel::info, "NOTE: not currently connected to enough storage-servers");
        tasks().spawn(log_when_restored());
    }
    if (lifecycle.shutting_down()) {
        // Shutdown began while the tree was starting and its steps have run or are running;
        // a step added now would never run.
        co_await before_shutdown();
    } else {
        lifecycle.add_before_shutdown([this] { return before_shutdown(); });
    }
    co_await run_result_.wait();
}

asio::awaitable<void> CedarFolderService::log_when_restored() {
    co_await watcher_->when_happy().wait();
    log_.log(log::LogLevel::info, "service restored; now connected to enough storage-servers");
}

asio::awaitable<void> CedarFolderService::before_shutdown() {
    // The result may already hold the listener's failure, which is kept. Otherwise run is released
    // here, before the stop is awaited.
    if (!run_result_.done()) {
        run_result_.set_value();
    }
    co_await stop();
}

asio::awaitable<std::shared_ptr<invites::Invite>> CedarFolderService::invite_to_folder(std::string folder_name,
                                                                              std::string participant_name,
                                                                              std::string mode) {
    co_return co_await invites_->invite_to_folder(std::move(folder_name), std::move(participant_name), std::move(mode));
}

asio::awaitable<nlohmann::ordered_json> CedarFolderService::join_folder(invites::JoinRequest request) {
    co_return co_await invites_->join_folder(std::move(request));
}

}  // namespace cedar::daemon
