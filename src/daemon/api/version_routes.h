// The /v1 routes on versions of files: resolving a conflict, a file's history, the deleted
// files, restoring a version.
//
//   POST /v1/cedar-folder/{folder}/resolve?path=P&keep=mine|theirs|both[&from=NAME]   200 {}
//   GET  /v1/cedar-folder/{folder}/history?path=P[&limit=N][&after=ID]
//        200 {"versions": [{"id", "author", "modified", "size", "deleted", "current",
//                           "listed-by", "unreadable"}, ...], "more": bool}
//   GET  /v1/cedar-folder/{folder}/deleted[?limit=N][&offset=N]
//        200 [{"relpath", "id", "author", "deleted-at", "unreadable"}, ...]
//   POST /v1/cedar-folder/{folder}/restore?path=P&version=ID[&to=NEWPATH]  201 {"path": target}
//
// Times are whole seconds; "author", "modified", "size" and "unreadable" may be null. Behind
// the token like every /v1 route; failures are the folder service's APIErrors.
#pragma once

#include "net/router.h"

namespace cedar::daemon {

class CedarFolderService;

void add_version_routes(net::Router& router, CedarFolderService& service);

}  // namespace cedar::daemon
