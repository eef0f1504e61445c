#include "daemon/folder_invites.h"

#include "async/cancelled.h"

#include "daemon/cedar_folder_service.h"
#include "invites/invite_manager.h"
#include "invites/invite_messages.h"

#include <utility>

namespace cedar::daemon {

FolderInvites::FolderInvites(async::Executor ex, CedarFolderService& root, WormholeFactory factory, PlainLog& log)
    : Service(ex, {}, "folder-invites"),
      ex_(std::move(ex)),
      root_(root),
      factory_(factory ? std::move(factory) : WormholeFactory(&wormhole::create_wormhole)),
      log_(log) {}

FolderInvites::~FolderInvites() = default;

std::shared_ptr<wormhole::Wormhole> FolderInvites::make_wormhole() {
    wormhole::WormholeOptions options;
    options.appid = std::string(invite_appid);
    options.relay_url = root_.config().wormhole_uri();
    options.versions = invite_application_versions();
    return factory_(tasks(), std::move(options));
}

asio::awaitable<std::shared_ptr<InMemoryInviteManager>> FolderInvites::invite_manager(std::string folder_name) {
    if (tasks().closed()) {
        throw async::Cancelled();
    }
    auto folder = root_.get_folder_service(folder_name);
    auto& manager = managers_[folder_name];
    if (!manager) {
        manager = std::make_shared<InMemoryInviteManager>(ex_, root_.grove_client(), folder->folder_status(),
                                                          root_.config().get_cedar_folder(folder_name), log_);
    }
    auto held = manager;
    co_await held->start();
    co_return held;
}

asio::awaitable<std::shared_ptr<Invite>> FolderInvites::invite_to_folder(std::string folder_name,
                                                                         std::string participant_name,
                                                                         std::string mode) {
    auto manager = co_await invite_manager(folder_name);
    // A bad mode is refused before a connection to the mailbox server is opened for nothing.
    check_participant_mode(mode);
    auto invite = manager->create_invite(std::move(participant_name), std::move(mode), make_wormhole());
    co_await invite->await_code();
    co_return invite;
}

asio::awaitable<nlohmann::ordered_json> FolderInvites::join_folder(JoinRequest request) {
    co_return co_await accept_invite(root_.config(), std::move(request), root_.grove_client(), make_wormhole(), log_);
}

asio::awaitable<void> FolderInvites::forget_folder(std::string folder_name) {
    auto found = managers_.find(folder_name);
    if (found == managers_.end()) {
        co_return;
    }
    auto manager = found->second;
    managers_.erase(found);
    co_await manager->stop();
}

asio::awaitable<void> FolderInvites::on_stop() {
    auto managers = std::move(managers_);
    managers_.clear();
    for (auto& [name, manager] : managers) {
        co_await manager->stop();
    }
}

asio::awaitable<std::shared_ptr<Invite>> CedarFolderService::invite_to_folder(std::string folder_name,
                                                                              std::string participant_name,
                                                                              std::string mode) {
    co_return co_await invites_->invite_to_folder(std::move(folder_name), std::move(participant_name), std::move(mode));
}

asio::awaitable<nlohmann::ordered_json> CedarFolderService::join_folder(JoinRequest request) {
    co_return co_await invites_->join_folder(std::move(request));
}

}  // namespace cedar::daemon
