/*
 * Pairs devices through wormhole connections, keeping one invite manager per folder name in
 * managers_. An invitation goes through the folder's manager, which is created on demand and given
 * a new wormhole, while a join bypasses the managers and hands its wormhole straight to
 * accept_invite. Leaving a folder or stopping the service takes managers out of the map before
 * stopping them.
 */
#include "daemon/folder_invites.h"

#include "async/cancelled.h"
#include "invites/invite_manager.h"
#include "invites/invite_messages.h"

#include <utility>

namespace cedar::daemon {

FolderInvites::FolderInvites(async::Executor ex, config::GlobalConfigDatabase& config, grid::GroveClient& grove_client,
                             FindFolderStatus find_folder_status, WormholeFactory factory, log::PlainLog& log)
    : Service(ex, {}, "folder-invites"),
      ex_(std::move(ex)),
      config_(config),
      grove_client_(grove_client),
      find_folder_status_(std::move(find_folder_status)),
      factory_(factory ? std::move(factory) : WormholeFactory(&wormhole::create_wormhole)),
      log_(log) {}

FolderInvites::~FolderInvites() = default;

std::shared_ptr<wormhole::Wormhole> FolderInvites::make_wormhole() {
    wormhole::WormholeOptions options;
    options.appid = std::string(invite_appid);
    options.relay_url = config_.wormhole_uri();
    options.versions = invites::invite_application_versions();
    // The connection is tied to this service's task group, which is why invite_manager checks that
    // the group is still open.
    return factory_(tasks(), std::move(options));
}

asio::awaitable<std::shared_ptr<invites::InMemoryInviteManager>> FolderInvites::invite_manager(std::string folder_name) {
    if (tasks().closed()) {
        throw async::Cancelled();
    }
    // Looked up before the map is touched, so an unknown folder throws without adding an entry.
    auto folder_status = find_folder_status_(folder_name);
    auto& manager = managers_[folder_name];
    if (!manager) {
        manager = std::make_shared<invites::InMemoryInviteManager>(ex_, grove_client_, std::move(folder_status),
                                                          config_.get_cedar_folder(folder_name), log_);
    }
    // manager refers into the map, and forget_folder or on_stop may remove that entry during the
    // wait below; this copy keeps the object alive and is what gets returned.
    auto held = manager;
    co_await held->start();
    co_return held;
}

asio::awaitable<std::shared_ptr<invites::Invite>> FolderInvites::invite_to_folder(std::string folder_name,
                                                                         std::string participant_name,
                                                                         std::string mode) {
    auto manager = co_await invite_manager(folder_name);
    // A bad mode is refused before a connection to the mailbox server is opened for nothing.
    invites::check_participant_mode(mode);
    auto invite = manager->create_invite(std::move(participant_name), std::move(mode), make_wormhole());
    // The invite is handed back only once its code exists; a failure before that reaches the
    // caller instead.
    co_await invite->await_code();
    co_return invite;
}

asio::awaitable<nlohmann::ordered_json> FolderInvites::join_folder(invites::JoinRequest request) {
    co_return co_await invites::accept_invite(config_, std::move(request), grove_client_, make_wormhole(), log_);
}

asio::awaitable<void> FolderInvites::forget_folder(std::string folder_name) {
    auto found = managers_.find(folder_name);
    if (found == managers_.end()) {
        co_return;
    }
    auto manager = found->second;
    // Erased before the wait, while the iterator is still valid; a request arriving during the
    // stop no longer finds this manager.
    managers_.erase(found);
    co_await manager->stop();
}

asio::awaitable<void> FolderInvites::on_stop() {
    // Walking a local map keeps the loop's iterators valid if managers_ changes while a stop is
    // awaited.
    auto managers = std::move(managers_);
    managers_.clear();
    for (auto& [name, manager] : managers) {
        co_await manager->stop();
    }
}

}  // namespace cedar::daemon
