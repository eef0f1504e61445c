// Removal of what a killed daemon leaves in a folder's stash directory.
//
// The stash holds the content of stored local snapshots (until their upload is linked; a small
// file's content is in the folder database instead, and goes with its row) and the
// staged downloads of the filesystem writer (until they are moved into the folder). A process
// killed in the middle leaves files that nothing will ever use: a stash file whose snapshot
// was never stored, or whose snapshot was already removed from the store; a partial or
// complete staged download whose download is abandoned (the next download of that version
// truncates its staged file, but a newer version gets a staging name of its own).
//
// Called once when the folder service is built, before anything of the folder runs: every file
// of the stash that is not the content of a stored local snapshot is removed. Failures to list
// or remove are logged and otherwise ignored; they only waste space.
#pragma once

#include "config/folder_config.h"

namespace cedar::engine {

void remove_stale_stash_files(config::CedarFolderConfig& config);

}  // namespace cedar::engine
