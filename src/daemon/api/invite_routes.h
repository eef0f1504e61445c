// The invite routes of the HTTP API's "/experimental" tree (daemon/api/web_api.h frames them: token
// check, JSON input, error mapping). {folder} is a folder name; a folder that is not running
// answers 404.
//
//   POST /experimental/cedar-folder/{folder}/invite        {"participant-name", "mode"}
//        200, the new invite once its code is known (its "wormhole-code" is the code to pass on)
//   POST /experimental/cedar-folder/{folder}/invite-wait   {"id"}
//        200, the invite once the invitee was added; 400 "Wormhole failed or other side
//        declined[: reject reason]" when it was not
//   POST /experimental/cedar-folder/{folder}/invite-cancel {"id"}
//        200, {}
//   POST /experimental/cedar-folder/{folder}/join          {"invite-code", "local-directory",
//        "author", "poll-interval", "scan-interval"[, "read-only"]}
//        201, the inviter's final message; the new folder's service is started
//   GET  /experimental/cedar-folder/{folder}/invites
//        201, the JSON form of every invite of the folder
//
// Value errors of the operations (an existing participant, an unknown or consumed invite, a
// peer that cannot join, ...) are answered 400 with their text. Only /join and /invites carry
// the JSON content type. The routes answer whether or not the feature "invites" is on.
#pragma once

#include "net/router.h"

namespace cedar::daemon {

class CedarFolderService;
class FolderInvites;

// `root` and `invites` must outlive the router's use.
void add_invite_routes(net::Router& router, CedarFolderService& root, FolderInvites& invites);

}  // namespace cedar::daemon
