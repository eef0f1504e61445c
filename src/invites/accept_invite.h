// The invitee's half of an invite: join a folder with the code that the inviter's user passed
// on (invite.h is the other half).
//
// `accept_invite` meets the inviter on the mailbox server with `code`, checks its versions and
// its invitation, creates this device's personal directory (unless it joins read-only), records
// the folder in the configuration, replies, and completes with the inviter's final
// acknowledgement. Starting the new folder's service is the caller's business.
//
// Failures reach the caller:
//   std::invalid_argument  "'poll-interval' must be a positive integer", "Local path '{}' must
//                          be an existing directory" (both before the mailbox is contacted);
//                          the version check's texts; "Expected a 'join-folder' message",
//                          "Invalid protocol", "No 'collective' in invite", "The 'collective'
//                          must be read-only" (no reply is sent for these)
//   config::APIError       the configuration refused the folder (409 for a name in use, ...);
//                          the inviter is sent the reject reply first
//   JoinRefused            the inviter's acknowledgement reports a failure (the folder
//                          recorded for it is removed again); an APIError, so that the API
//                          answers 409 with the inviter's reason instead of an unexpected 500
//   wormhole::WormholeError  the mailbox server or the connection failed (a wrong code)
// Whatever happens, the connection is closed before the operation ends. The code and the
// capabilities never appear in the log or in an error text.
//
// Loop thread only.
#pragma once

#include "async/asio.h"
#include "config/errors.h"
#include "config/global_config.h"
#include "grid/grove_client.h"
#include "log/plain_log.h"
#include "wormhole/wormhole.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace cedar::invites {

// The inviter took our acceptance but could not add us, and said why in its final
// acknowledgement (most often: its collective already has a participant of the name the
// invite gave us). Code 409, reason "The inviter refused the join: {the inviter's error}".
class JoinRefused : public config::APIError {
public:
    explicit JoinRefused(const std::string& inviter_error);
};

struct JoinRequest {
    std::string code;
    std::string folder_name;
    std::string author_name;
    std::filesystem::path local_dir;
    std::int64_t poll_interval = 0;
    std::optional<std::int64_t> scan_interval;  // null: no periodic scan
    bool read_only = false;  // join read-only whatever the invite's mode
};

// `log` receives the mailbox server's message of the day, when it sends one.
asio::awaitable<nlohmann::ordered_json> accept_invite(config::GlobalConfigDatabase& global_config,
                                                      JoinRequest request, grid::GroveClient& grove_client,
                                                      std::shared_ptr<wormhole::Wormhole> wormhole, log::PlainLog& log);

}  // namespace cedar::invites
