// The /v1 route that answers "why does this not sync?": the ignore rules in force for a folder
// and what they decide for one path.
//
//   GET /v1/cedar-folder/{folder}/ignored[?path=P]
//   200 {"file": {"name": ".cedarignore", "read": bool, "problem": text|null,
//                 "errors": [{"line": N, "text": the line, "reason": text}, ...]},
//        "rules": [{"pattern", "source": "engine"|"built-in"|"file", "line": N|null,
//                   "note": text|null}, ...],                   in the order they apply
//        "path": {"relpath", "directory": bool, "ignored": bool,
//                 "rule": index in "rules"|null,   the rule that decided
//                 "below": relpath|null,           the ignored directory it lies in
//                 "why": text}}                    only with ?path
//
// The ignore file is read again first when it changed. A path outside the folder is 406 as for
// a snapshot. Behind the token like every /v1 route.
#pragma once

#include "net/router.h"

namespace cedar::daemon {

class CedarFolderService;

void add_ignore_routes(net::Router& router, CedarFolderService& service);

}  // namespace cedar::daemon
