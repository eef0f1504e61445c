// Reading a published snapshot from what the node returns for it: the snapshot directory's
// description (its "children") and the metadata object's text. Both come from another
// participant and are checked here before anything trusts them; reading them from the node
// is create_snapshot_from_capability's part (remote_format.h).
//
// Failures, each ending the read with no partial snapshot: a missing member or one of the
// wrong shape (nlohmann::json::exception), capability texts that do not parse
// (grid::InvalidCapability), metadata that is not a JSON object or has the wrong
// "snapshot_version", content that is not an immutable file ("URI:CHK:" or "URI:LIT:"), an
// invalid author object or a signature that is not valid base64 (std::invalid_argument), and a
// signature that does not verify (BadSignatureError). No error text quotes the input, which
// holds capabilities.
#pragma once

#include "grid/capability.h"
#include "snapshot/snapshot.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace cedar::snapshot {

inline constexpr int SNAPSHOT_VERSION = 1;

// What the snapshot directory says about its "metadata" entry, and its "content" entry as
// listed (read only once the metadata has been checked).
struct SnapshotDirectory {
    grid::Capability metadata_cap;
    std::string signature_text;  // base64, from the entry's "cedar_folder" metadata
    nlohmann::ordered_json content_entry;
};

// From the directory's description: {"children": {"metadata": ["filenode", {...}], ...}}.
SnapshotDirectory read_snapshot_directory(const nlohmann::ordered_json& info);

// Checks the metadata object's text against the directory and the author's signature, and
// gives the snapshot whose directory is `snapshot_cap`.
RemoteSnapshot read_remote_snapshot(grid::Capability snapshot_cap, const SnapshotDirectory& directory,
                                    std::string_view metadata_text);

}  // namespace cedar::snapshot
