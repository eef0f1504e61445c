// The conflict files of one path: the other participants' versions that the file state
// machine placed beside it as "{relpath}.conflict-{name}", or, when that name was taken,
// "{relpath}.conflict-{name}-{n}".
//
// A conflict file stops being one when a resolution keeps it (`--keep both`): it is then
// snapshotted and tracked like any other file of the folder. Only untracked regular files count
// here, so that such a file, or anything else the user made, is never taken for a leftover.
// Loop thread only.
#pragma once

#include "config/folder_config.h"

#include <string>
#include <vector>

namespace cedar::engine {

// The relpaths of the conflict files of `relpath` placed for the participants `names`, that
// exist as untracked regular files (no symbolic link is followed).
std::vector<std::string> find_conflict_files(config::CedarFolderConfig& config, const std::string& relpath,
                                             const std::vector<std::string>& names);

// Removes them; a file that cannot be removed is left, and its relpath is returned.
std::vector<std::string> remove_conflict_files(config::CedarFolderConfig& config, const std::string& relpath,
                                               const std::vector<std::string>& names);

}  // namespace cedar::engine
