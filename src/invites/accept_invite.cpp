#include "invites/accept_invite.h"

#include "config/folder_config.h"
#include "invites/invite_messages.h"
#include "log/log.h"
#include "log/redact.h"
#include "snapshot/author.h"

#include <fmt/format.h>

#include <stdexcept>

namespace cedar::invites {

namespace {

using Json = nlohmann::ordered_json;

asio::awaitable<Json> receive_invitation(wormhole::Wormhole& wormhole, log::Action& action) {
    auto text = co_await wormhole.get_message();
    std::string what = "The invitation";
    auto invitation = parse_message(text, what);
    // Which members arrived, never their values: the collective's capability is one of them.
    auto keys = Json::array();
    if (invitation.is_object()) {
        for (const auto& [key, value] : invitation.items()) {
            keys.push_back(key);
        }
    }
    log::Fields fields = log::Fields::object();
    fields["keys"] = keys;
    action.add_success_fields(fields);
    co_return invitation;
}

// The invitation's collective: a read-only directory capability, checked in the order that
// decides which refusal the user sees.
grid::Capability checked_collective(const Json& invitation) {
    if (message_member_text(invitation, "kind") != "join-folder") {
        throw std::invalid_argument("Expected a 'join-folder' message");
    }
    if (message_member_text(invitation, "protocol") != invite_protocol) {
        throw std::invalid_argument("Invalid protocol");
    }
    if (!invitation.contains("collective")) {
        throw std::invalid_argument("No 'collective' in invite");
    }
    std::optional<grid::Capability> collective;
    if (auto text = message_member_text(invitation, "collective")) {
        try {
            collective = grid::Capability::from_string(*text);
        } catch (const grid::InvalidCapability&) {
            // Refused below like any other capability that is not a read-only directory.
        }
    }
    if (!collective || !collective->is_readonly_directory()) {
        throw std::invalid_argument("The 'collective' must be read-only");
    }
    return *collective;
}

asio::awaitable<std::optional<grid::Capability>> create_personal_directory(grid::GroveClient& grove_client) {
    co_return co_await grove_client.create_mutable_directory();
}

asio::awaitable<Json> join_steps(config::GlobalConfigDatabase& global_config, const JoinRequest& request,
                                 grid::GroveClient& grove_client, wormhole::Wormhole& wormhole, log::PlainLog& log) {
    if (request.poll_interval < 1) {
        throw std::invalid_argument("'poll-interval' must be a positive integer");
    }
    std::error_code ignored;
    if (!std::filesystem::is_directory(request.local_dir, ignored)) {
        throw std::invalid_argument(
            fmt::format("Local path '{}' must be an existing directory", request.local_dir.string()));
    }

    auto welcome = co_await wormhole.get_welcome();
    if (welcome.is_object() && welcome.contains("motd") && welcome["motd"].is_string()) {
        log.log(log::LogLevel::info, welcome["motd"].get<std::string>());
    }
    wormhole.set_code(request.code);
    validate_versions(co_await wormhole.get_versions());

    std::string get_invite_type = "join:get_invite";
    auto invitation = co_await log::log_coroutine_with(get_invite_type, log::Fields::object(), [&](log::Action& action) {
        return receive_invitation(wormhole, action);
    });
    auto collective = checked_collective(invitation);

    std::optional<grid::Capability> personal;
    if (message_member_text(invitation, "mode") == participant_mode_read_write && !request.read_only) {
        std::string create_type = "join:create_personal_dmd";
        personal = co_await log::log_coroutine(create_type, log::Fields::object(),
                                               create_personal_directory(grove_client));
    }
    auto author = snapshot::create_local_author(request.author_name);

    {
        log::Fields fields = log::Fields::object();
        fields["name"] = request.folder_name;
        fields["path"] = request.local_dir.string();
        log::Action create_folder("join:create_folder", std::move(fields));
        try {
            global_config.create_cedar_folder(config::FolderSettings{request.folder_name, request.local_dir, author,
                                                                     collective, personal, request.poll_interval,
                                                                     request.scan_interval});
        } catch (...) {
            // The inviter learns that we could not join; our caller learns why.
            wormhole.send_message(message_text(reject_message("Failed to create folder locally")));
            create_folder.fail(std::current_exception());
            throw;
        }
    }
    std::optional<grid::Capability> personal_readcap;
    if (personal) {
        personal_readcap = personal->to_readonly();
    }
    wormhole.send_message(message_text(accept_message(personal_readcap)));

    std::string what = "The acknowledgement";
    auto ack_text = co_await wormhole.get_message();
    auto ack = parse_message(ack_text, what);
    if (ack.is_object() && ack.contains("success") && ack["success"] == false) {
        // The inviter could not add us: a folder recorded now would never start, could not be
        // left, and would keep the name from a second attempt, so it goes again.
        try {
            global_config.remove_cedar_folder(request.folder_name);
        } catch (...) {
            // The refusal is what the caller needs to hear; a leftover state directory is only
            // worth the log.
            log::failure(std::current_exception(), {{"action", "invite:remove-refused-folder"}});
        }
        throw JoinRefused(message_member_shown(ack, "error"));
    }
    co_return ack;
}

}  // namespace

JoinRefused::JoinRefused(const std::string& inviter_error)
    : config::APIError(409, fmt::format("The inviter refused the join: {}", inviter_error)) {}

asio::awaitable<nlohmann::ordered_json> accept_invite(config::GlobalConfigDatabase& global_config,
                                                      JoinRequest request, grid::GroveClient& grove_client,
                                                      std::shared_ptr<wormhole::Wormhole> wormhole, log::PlainLog& log) {
    // The code stays out of every log entry, whichever layer would write it.
    log::SecretRegistration code_secret(request.code);
    std::optional<Json> ack;
    std::exception_ptr failure;
    try {
        ack = co_await join_steps(global_config, request, grove_client, *wormhole, log);
    } catch (...) {
        failure = std::current_exception();
    }
    // Every way out closes the connection, so the mailbox server and the inviter are not left
    // waiting on it; the close is bounded, and waited for even after a cancel.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await wormhole->close();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::move(*ack);
}

}  // namespace cedar::invites
