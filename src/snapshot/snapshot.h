// The two snapshot records: `LocalSnapshot`, one local change of one file not yet (known to
// be) published, and `RemoteSnapshot`, a snapshot as it is stored on the grid.
//
// Local snapshots are shared objects (std::shared_ptr): the live-snapshot registry
// (snapshot/live_snapshots.h) keeps at most one live object per identifier, and changes made to
// it (parents rewired after an upload, `remote_snapshot` set by the uploader) are seen by every
// holder. Everything runs on the event-loop thread.
#pragma once

#include "grid/capability.h"
#include "snapshot/author.h"
#include "snapshot/identifier.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cedar::snapshot {

// A snapshot as published on the grid. A deletion has no content capability.
struct RemoteSnapshot {
    std::string relpath;
    RemoteAuthor author;
    nlohmann::ordered_json metadata;  // the metadata object exactly as read or written
    grid::Capability capability;      // the snapshot's own immutable directory
    std::vector<std::string> parents_raw;
    std::optional<grid::Capability> content_cap;
    grid::Capability metadata_cap;

    bool is_delete() const { return !content_cap.has_value(); }

    // Equal in every field, as two reads of the same snapshot capability are.
    friend bool operator==(const RemoteSnapshot& a, const RemoteSnapshot& b);
};

// The snapshot's "modification_time" in whole seconds (another implementation may write a
// fraction). Throws std::invalid_argument when it is missing, not a number, or outside what a
// signed 64-bit count of seconds holds.
std::int64_t modification_time(const RemoteSnapshot& snapshot);

// What a large file looked like when its snapshot was made, for a snapshot whose content is the
// file itself rather than a stash copy: the upload reads the file in its place and is kept only
// if the file still matches this before and after the node has the content.
struct InPlaceState {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t inode = 0;

    friend bool operator==(const InPlaceState&, const InPlaceState&) = default;
};

// The file of an in-place snapshot no longer holds the content it was made of (changed,
// replaced or removed): that version cannot be published, and is to be dropped.
class InPlaceContentChanged : public std::runtime_error {
public:
    explicit InPlaceContentChanged(Identifier identifier, const std::string& relpath);
    Identifier identifier;
};

class LocalSnapshot {
public:
    // A fresh random identifier unless one is given.
    LocalSnapshot(std::string relpath, LocalAuthor author, nlohmann::ordered_json metadata,
                  std::optional<std::filesystem::path> content_path,
                  std::vector<std::shared_ptr<LocalSnapshot>> parents_local = {},
                  std::vector<grid::Capability> parents_remote = {},
                  std::optional<Identifier> identifier = std::nullopt);
    // Leaves the registry of live snapshots (snapshot/live_snapshots.h) if it is there.
    ~LocalSnapshot();
    LocalSnapshot(const LocalSnapshot&) = default;
    LocalSnapshot(LocalSnapshot&&) = default;
    LocalSnapshot& operator=(const LocalSnapshot&) = default;
    LocalSnapshot& operator=(LocalSnapshot&&) = default;

    std::string relpath;
    LocalAuthor author;
    nlohmann::ordered_json metadata;  // {"mtime": seconds, "ctime": seconds}
    // The stashed copy; null for a deletion and for content kept in the database.
    std::optional<std::filesystem::path> content_path;
    // Set when `content_path` is the folder's own file (a large one), not a stash copy.
    std::optional<InPlaceState> in_place;
    // A small file's content is kept in the folder database with the snapshot's row instead of
    // a stash file: its commit is then the content's durability, and nothing is created,
    // flushed or removed for it.
    bool content_in_database = false;
    // That content while it is in memory: from the snapshot's making until a younger snapshot
    // of the file is stored; null in a snapshot rebuilt from the database, whose uploader reads
    // it from there (CedarFolderConfig::read_local_snapshot_content).
    std::shared_ptr<const std::string> content_bytes;
    std::vector<std::shared_ptr<LocalSnapshot>> parents_local;
    std::vector<grid::Capability> parents_remote;
    Identifier identifier;
    std::optional<RemoteSnapshot> remote_snapshot;  // set once the uploader has published it

    bool is_delete() const { return !content_path && !content_in_database; }

    // Opens the stashed content for binary reading, for an upload. Throws std::logic_error for
    // a snapshot without a content file (a deletion, content in the database) and
    // std::system_error if the stash file cannot be opened. (An upload request can equally
    // stream `*content_path` itself.)
    std::ifstream get_content_producer() const;

    // {"relpath", "metadata", "identifier", "content_path", "parents_local": [...]}, recursively;
    // neither the author nor `parents_remote` is part of it.
    nlohmann::ordered_json to_json_value() const;
    std::string to_json() const { return to_json_value().dump(); }

    // The reverse of to_json: every snapshot of the tree gets `author`, `parents_remote` stays
    // empty. Neither consults nor fills the live-snapshot registry. Throws std::invalid_argument
    // for text of the wrong shape.
    static std::shared_ptr<LocalSnapshot> from_json(std::string_view text, const LocalAuthor& author);
    static std::shared_ptr<LocalSnapshot> from_json_value(const nlohmann::ordered_json& data,
                                                          const LocalAuthor& author);
};

}  // namespace cedar::snapshot
