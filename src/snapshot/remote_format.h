// The on-grid snapshot format: publishing a local snapshot (with its unpublished ancestors)
// through the node client, and reading and verifying a published snapshot.
//
// A published snapshot is an immutable directory with two entries: "content" (the file's
// bytes as an immutable file; "ro_uri" null for a deletion, with the local snapshot's
// {"mtime", "ctime"} as entry metadata) and "metadata" (an immutable file holding the
// metadata JSON text, with {"cedar_folder": {"author_signature": base64 signature}} as entry
// metadata). Every participant reads what the others write, so the metadata text is fixed
// byte for byte: members in the order snapshot_version, relpath, author, modification_time,
// parents; ", " and ": " separators; non-ASCII characters as \u escapes.
#pragma once

#include "async/asio.h"
#include "grid/capability.h"
#include "grid/grove_client.h"
#include "snapshot/author.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshot_reader.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace cedar::snapshot {

// ["filenode", {"ro_uri": text or null}], with a "metadata" member only when metadata is given.
nlohmann::ordered_json format_filenode(const std::optional<grid::Capability>& capability,
                                       const std::optional<nlohmann::ordered_json>& metadata = std::nullopt);

// The metadata text of a value: the spaced layout of text/json_text.h, with everything outside
// ASCII as \u escapes. A string that is not valid UTF-8 is refused (std::invalid_argument)
// rather than replaced: every participant must read back the text that was signed.
std::string snapshot_metadata_text(const nlohmann::ordered_json& value);

// Checks that an in-place snapshot's file still matches its InPlaceState; throws
// InPlaceContentChanged when it does not.
using InPlaceCheck = std::function<void(const LocalSnapshot&)>;
// The content of a snapshot kept in the database (`content_in_database`) whose bytes are not in
// memory.
using StoredContentReader = std::function<std::string(const LocalSnapshot&)>;

// Publishes `snapshot`: first each local parent (recursively, oldest first; each is removed
// from `parents_local` once published), then the content and the metadata object (together),
// then the snapshot directory. `local_author` signs. For a snapshot whose content is read in
// its place (`in_place`), `check_in_place` runs before the content is sent and again once the
// node has it, before the snapshot directory is made: a change in between leaves nothing
// published of that snapshot. Such a snapshot without a check is refused (std::logic_error).
// Content kept in the database is sent from `content_bytes`, else read with `read_content`
// (without one, std::logic_error).
asio::awaitable<RemoteSnapshot> write_snapshot_to_grove(std::shared_ptr<LocalSnapshot> snapshot,
                                                        const LocalAuthor& local_author,
                                                        grid::GroveClient& grove_client,
                                                        InPlaceCheck check_in_place = {},
                                                        StoredContentReader read_content = {});

// The most of a snapshot directory's description and of its metadata object that is read:
// honest ones take a few hundred bytes, and thousands of parents still fit.
inline constexpr std::size_t max_metadata_size = 1024 * 1024;

// A snapshot capability that could be read: an immutable directory ("URI:DIR2-CHK:") of at most
// max_metadata_size bytes; std::invalid_argument otherwise. A mutable directory would let its
// owner change a snapshot after it was read.
void check_snapshot_directory(const grid::Capability& snapshot_cap);
// A metadata capability that declares more than max_metadata_size bytes: std::invalid_argument.
void check_metadata_size(const grid::Capability& metadata_cap);

// Reads the snapshot directory `snapshot_cap` and its metadata object, checks the version and
// the author's signature, and returns the snapshot. Parents are not fetched. Fails with the
// error that occurred; never returns a partial snapshot. Neither object is read when its
// capability declares more than max_metadata_size bytes (std::invalid_argument), and a node
// that sends more anyway fails the read with net::ResponseTooLarge.
asio::awaitable<RemoteSnapshot> create_snapshot_from_capability(grid::Capability snapshot_cap,
                                                                grid::GroveClient& grove_client);

// Streams the snapshot's content into `writable_file`; completes when all bytes were written.
asio::awaitable<void> fetch_content(const RemoteSnapshot& snapshot, grid::GroveClient& grove_client,
                                    grid::WritableFile writable_file);

}  // namespace cedar::snapshot
