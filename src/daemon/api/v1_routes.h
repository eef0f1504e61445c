// The /v1 routes of the HTTP API: features, folders (list, add, leave), participants,
// snapshots, scans and polls, and the per-folder reports (recent changes, file status,
// conflicts, grid object sizes).
//
// Each route reads what it needs from the root service and the configuration at the request;
// none keeps state of its own. Routes that change something answer once the change is done or
// has failed; PUT .../poll-remote answers once what the poll found new is written
// (CedarFolder::poll_remote), while later polls may already list. Failures are thrown and answered by the API's error mapping (web_api.h); input
// that is not what a route needs is an APIError 400 with a reason saying what was wrong.
#pragma once

#include "net/router.h"

namespace cedar::daemon {

class CedarFolderService;

// Adds every /v1 route to `router`; `service` must outlive the router's use.
void add_v1_routes(net::Router& router, CedarFolderService& service);

}  // namespace cedar::daemon
