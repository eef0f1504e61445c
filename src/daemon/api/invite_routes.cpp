/*
 * Handles creating, awaiting, cancelling, listing and joining invites over HTTP. A handler that
 * takes a body parses it first, so a malformed one is refused before any invite is touched; it
 * then works through the folder's invite manager or `FolderInvites` itself and turns the result
 * into JSON. Creating, cancelling and joining turn a `std::invalid_argument` from the operation
 * into a 400 with the same text, while other exceptions pass through.
 */
#include "daemon/api/invite_routes.h"

#include "config/errors.h"
#include "daemon/api/api_requests.h"
#include "daemon/api/web_api.h"
#include "daemon/cedar_folder_service.h"
#include "daemon/folder_invites.h"
#include "invites/invite_manager.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

namespace cedar::daemon {

namespace {

using Json = nlohmann::ordered_json;
using net::ServerRequest;
using net::ServerResponse;

config::APIError invite_input_error(std::string reason) { return config::APIError(400, std::move(reason)); }

asio::awaitable<ServerResponse> invite_route(FolderInvites& invites, ServerRequest& request) {
    auto body = parse_invite_request(co_await load_json(request));
    // Declared outside the try so that only the operation's own `std::invalid_argument` becomes a
    // 400, not one thrown while the answer is built.
    std::shared_ptr<invites::Invite> made;
    try {
        made = co_await invites.invite_to_folder(request.param("folder"), std::move(body.participant_name),
                                                 std::move(body.mode));
    } catch (const std::invalid_argument& refused) {
        throw invite_input_error(refused.what());
    }
    co_return untyped_json_response(200, made->marshal());
}

asio::awaitable<ServerResponse> invite_wait_route(FolderInvites& invites, ServerRequest& request) {
    auto id = parse_invite_id_request(co_await load_json(request));
    auto manager = co_await invites.invite_manager(request.param("folder"));
    auto invite = manager->get_invite(id);
    // The request stays open until the invite has finished, and the outcome is read only
    // afterwards.
    co_await invite->await_done();
    if (!invite->is_accepted()) {
        std::string reason = "Wormhole failed or other side declined";
        // With a reject reason of "busy" the text becomes "Wormhole failed or other side declined:
        // busy"; without one it ends at "declined".
        if (invite->reject_reason()) {
            reason += ": " + *invite->reject_reason();
        }
        throw invite_input_error(reason);
    }
    co_return untyped_json_response(200, invite->marshal());
}

asio::awaitable<ServerResponse> invite_cancel_route(FolderInvites& invites, ServerRequest& request) {
    auto id = parse_invite_id_request(co_await load_json(request));
    auto manager = co_await invites.invite_manager(request.param("folder"));
    try {
        co_await manager->cancel_invite(id);
    } catch (const std::invalid_argument& refused) {
        throw invite_input_error(refused.what());
    }
    co_return untyped_json_response(200, Json::object());
}

asio::awaitable<ServerResponse> join_route(CedarFolderService& root, FolderInvites& invites, ServerRequest& request) {
    auto body = parse_join_request(co_await load_json(request));
    invites::JoinRequest join;
    join.code = std::move(body.code);
    join.folder_name = request.param("folder");
    join.author_name = std::move(body.author_name);
    join.local_dir = std::move(body.local_dir);
    join.poll_interval = body.poll_interval;
    join.scan_interval = body.scan_interval;
    join.read_only = body.read_only;
    // Copied because `join` is moved into `join_folder` below, and the name is needed again to add
    // the service.
    auto folder_name = join.folder_name;
    Json final_message;
    try {
        final_message = co_await invites.join_folder(std::move(join));
    } catch (const std::invalid_argument& refused) {
        throw invite_input_error(refused.what());
    }
    // Reached only when the join has succeeded, so a refused join adds no service. This call is
    // outside the try, so its exceptions keep their own type.
    co_await root.add_service_for_folder(folder_name);
    co_return json_response(201, final_message);
}

asio::awaitable<ServerResponse> list_invites_route(FolderInvites& invites, ServerRequest& request) {
    auto manager = co_await invites.invite_manager(request.param("folder"));
    co_return json_response(201, manager->list_invites());
}

}  // namespace

// Each lambda hands back the handler's coroutine, which holds references to the services and the
// request rather than to the lambda, so these must live until it completes.
void add_invite_routes(net::Router& router, CedarFolderService& root, FolderInvites& invites) {
    const std::string folder = "/experimental/cedar-folder/{folder}";
    router.add("POST", folder + "/invite", [&invites](ServerRequest& r) { return invite_route(invites, r); });
    router.add("POST", folder + "/invite-wait", [&invites](ServerRequest& r) { return invite_wait_route(invites, r); });
    router.add("POST", folder + "/invite-cancel", [&invites](ServerRequest& r) { return invite_cancel_route(invites, r); });
    router.add("POST", folder + "/join", [&root, &invites](ServerRequest& r) { return join_route(root, invites, r); });
    router.add("GET", folder + "/invites", [&invites](ServerRequest& r) { return list_invites_route(invites, r); });
}

}  // namespace cedar::daemon
