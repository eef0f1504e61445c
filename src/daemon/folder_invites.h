// FolderInvites: the root service's side of invites. It holds one invite manager per running
// folder (made when the folder's invites are first needed, stopped when the folder is left or
// the daemon stops) and runs the two operations that pair devices: inviting another device to
// a folder, and joining a folder with a code from another device.
//
// Every Magic Wormhole connection is made through the wormhole factory with the same
// parameters on every device: the application identifier `invite_appid`, the mailbox server
// URL of the configuration (`wormhole_uri`), and the versions of `invite_application_versions`.
//
// A service of the root: its wormhole connections run in its task group, so that its stop ends
// every connection it made, and a request that arrives while it is stopped (the daemon is
// stopping) fails with async::Cancelled instead of starting an exchange that nothing would stop.
//
// It knows nothing of the root service: it is given the configuration, the node client and a
// way to find a running folder's status, so that the root service can own it without the two
// headers needing each other.
//
// Loop thread only. The configuration, the node client, the folders and the log must outlive
// this object, which must be stopped before it goes.
#pragma once

#include "async/asio.h"
#include "async/service.h"
#include "config/global_config.h"
#include "grid/grove_client.h"
#include "invites/accept_invite.h"
#include "invites/invite.h"
#include "log/plain_log.h"
#include "status/status.h"
#include "wormhole/wormhole.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace cedar::invites {
class InMemoryInviteManager;
}

namespace cedar::daemon {

// Names this application's invites on the mailbox server; every device must use the same.
inline constexpr std::string_view invite_appid = "cedar-folder/invites";

// Makes a Magic Wormhole connection (the real client unless a test gives another).
using WormholeFactory =
    std::function<std::shared_ptr<wormhole::Wormhole>(async::TaskGroup&, wormhole::WormholeOptions)>;

// The status of the running folder of that name; fails with config::NoSuchCedarFolder (404)
// when there is none.
using FindFolderStatus = std::function<status::FolderStatus(const std::string& folder_name)>;

class FolderInvites final : public async::Service {
public:
    // A null factory means the real client (wormhole::create_wormhole).
    FolderInvites(async::Executor ex, config::GlobalConfigDatabase& config, grid::GroveClient& grove_client,
                  FindFolderStatus find_folder_status, WormholeFactory factory, log::PlainLog& log);
    ~FolderInvites() override;

    // The invite manager of the running folder `folder_name` (config::NoSuchCedarFolder, 404,
    // when there is none), started when first asked for.
    asio::awaitable<std::shared_ptr<invites::InMemoryInviteManager>> invite_manager(std::string folder_name);

    // A new invite of `participant_name` into the folder, completed once its code is known.
    // Fails as the invite fails before its code exists: std::invalid_argument for a mode other
    // than "read-only" and "read-write" (before any connection is made) or an existing
    // participant of that name; wormhole::WormholeError when the mailbox server fails.
    asio::awaitable<std::shared_ptr<invites::Invite>> invite_to_folder(std::string folder_name, std::string participant_name,
                                                              std::string mode);

    // Joins with an invite code (accept_invite.h) and completes with the inviter's final
    // message. The new folder is recorded; starting its service is left to the caller.
    asio::awaitable<nlohmann::ordered_json> join_folder(invites::JoinRequest request);

    // Stops the invite manager of a folder that is being left (its running invites are
    // cancelled); nothing when it has none.
    asio::awaitable<void> forget_folder(std::string folder_name);

    std::shared_ptr<wormhole::Wormhole> make_wormhole();

protected:
    // Stops every invite manager.
    asio::awaitable<void> on_stop() override;

private:
    async::Executor ex_;
    config::GlobalConfigDatabase& config_;
    grid::GroveClient& grove_client_;
    FindFolderStatus find_folder_status_;
    WormholeFactory factory_;
    log::PlainLog& log_;
    std::map<std::string, std::shared_ptr<invites::InMemoryInviteManager>> managers_;
};

}  // namespace cedar::daemon
