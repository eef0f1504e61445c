// What a process stopped in the middle of writing into a folder leaves behind, settled when the
// folder service is built, before anything of the folder runs (above all before a scan, which
// would otherwise take the leftovers for local changes and publish them).
//
// Set-aside files. The filesystem writer moves a local entry to "{name}.{16 hex}.snaptmp" beside
// it before it replaces or deletes it (folder_writer.h). One found at start belongs to a write that
// never finished:
//   - when nothing stands at {name}, the write stopped before anything was placed: the entry
//     goes back to {name}, as if the write had never begun (when it is the version the folder
//     database records, its state is recorded afresh, for the move changed its change time and
//     the scan would otherwise take it for a local change);
//   - otherwise something took {name} meanwhile (the downloaded version, or a local file). A
//     set-aside file that is the recorded version (same size and modification time, the check
//     the writer makes before disposing of it) is on the grid already and is removed. Anything
//     else may be a local version nobody else has: it is moved to
//     "{name}.conflict-{this device's name}" (or "-2", "-3", ... when that is taken), which is
//     never synchronised, so that the user decides.
//   - "{16 hex}.aside.snaptmp" (an entry whose name was too long to be kept in the set-aside
//     name) cannot be put back and becomes "{16 hex}.aside.conflict-{this device's name}".
// Temporary copies "{16 hex}.snaptmp" hold content copied from the stash on its way into the
// folder; the download is redone from the grid, so they are removed.
//
// Pending placements (config/folder_config.h). A download recorded as pending was being written
// into the folder when the process stopped. When the relpath holds exactly what the write
// would have left (a regular file of the recorded size and modification time, or nothing for a
// deletion), the download is recorded as done, with the file's state, as the state machine
// would have recorded it (the start-up agreement then links it in the personal directory).
// Otherwise the write did not happen, or something changed the file since: the record is
// dropped and the scan and the poll handle the path as usual.
//
// The set-aside files are settled first, so that an entry put back is compared as the local
// file it is. Failures are logged and leave the rest to the normal paths; nothing throws.
#pragma once

#include "config/folder_config.h"

namespace cedar::engine {

void settle_interrupted_writes(config::CedarFolderConfig& config);

}  // namespace cedar::engine
