// The invites of one folder: made, looked up, listed and cancelled here, each running its own
// exchange (Invite::perform_invite) over its own Magic Wormhole connection.
//
// `InMemoryInviteManager` keeps its invites in memory only: they do not survive a restart.
// Finished invites stay (and are listed) until the daemon stops; only a cancel removes one.
//
// When an exchange ends, the manager finishes the invite:
//   - normally (the invitee was linked, or was told with the failure acknowledgement that it
//     could not be): the daemon's log gets a line beginning "Invite succeeded: ";
//   - with a failure: unless it was a cancellation, the folder's status gets the error
//     "Invite of '{name}' failed: {reject reason, or the failure's text}"; the failure is
//     recorded as the invite's error, and everyone still waiting for its code or its end fails
//     with it (a cancellation as async::Cancelled).
//
// Stopping the manager cancels every running exchange and waits until each has closed its
// connection. Loop thread only; everything given must outlive the manager.
#pragma once

#include "async/asio.h"
#include "async/service.h"
#include "async/task_group.h"
#include "config/folder_config.h"
#include "grid/grove_client.h"
#include "invites/invite.h"
#include "log/plain_log.h"
#include "status/status.h"
#include "wormhole/wormhole.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cedar::invites {

class IInviteCollection {
public:
    virtual ~IInviteCollection() = default;

    // A new invite for `participant_name` in `mode` ("read-only" or "read-write", else
    // std::invalid_argument) over `wormhole`. Its exchange starts at once; the invite is
    // returned without waiting for it.
    virtual std::shared_ptr<Invite> create_invite(std::string participant_name, std::string mode,
                                                  std::shared_ptr<wormhole::Wormhole> wormhole) = 0;
    // std::out_of_range "Invite '{id}' doesn't exist" for an id that is not held.
    virtual std::shared_ptr<Invite> get_invite(const std::string& id) const = 0;
    // The JSON form of every invite held, in the order they were made.
    virtual nlohmann::ordered_json list_invites() const = 0;
    // Cancels a waiting invite: reports it cancelled, cancels its exchange, forgets it and
    // closes its connection. std::invalid_argument "Invite '{id}' doesn't exist" for an id not
    // held, "Invite '{id}' cannot be canceled" once the invitee has replied (nothing changes).
    virtual asio::awaitable<void> cancel_invite(std::string id) = 0;
};

class InMemoryInviteManager final : public async::Service, public IInviteCollection {
public:
    InMemoryInviteManager(async::Executor ex, grid::GroveClient& grove_client, status::FolderStatus folder_status,
                          std::shared_ptr<config::CedarFolderConfig> folder_config, log::PlainLog& log);
    ~InMemoryInviteManager() override;

    std::shared_ptr<Invite> create_invite(std::string participant_name, std::string mode,
                                          std::shared_ptr<wormhole::Wormhole> wormhole) override;
    std::shared_ptr<Invite> get_invite(const std::string& id) const override;
    nlohmann::ordered_json list_invites() const override;
    asio::awaitable<void> cancel_invite(std::string id) override;

    // Exchanges still running.
    std::size_t running() const { return running_.size(); }

private:
    asio::awaitable<void> run_invite(std::shared_ptr<Invite> invite);

    async::Executor ex_;
    grid::GroveClient& grove_client_;
    status::FolderStatus status_;
    std::shared_ptr<config::CedarFolderConfig> folder_config_;
    log::PlainLog& log_;
    std::vector<std::shared_ptr<Invite>> invites_;
    std::map<std::string, async::Task<void>> running_;
};

}  // namespace cedar::invites
