// Snapshot signatures. The signed text binds a snapshot's content, its metadata object and its
// relpath together, so that a participant cannot move or alter another's snapshot without the
// signature failing:
//
//   "cedar-folder-snapshot-v1\n" content-capability "\n" metadata-capability "\n" relpath "\n"
//
// with an empty content line for a deletion. Signatures are 64-byte detached Ed25519
// signatures. Verification failures are exceptions, never a boolean.
#pragma once

#include "grid/capability.h"
#include "snapshot/author.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cedar::snapshot {

// A signature that does not verify against the text and key.
class BadSignatureError : public std::runtime_error {
public:
    BadSignatureError() : std::runtime_error("Signature was forged or corrupt") {}
};

inline constexpr std::size_t signature_size = 64;

// The exact UTF-8 text that is signed; a null content capability is a deletion.
std::string snapshot_signature_string(std::string_view relpath, const std::optional<grid::Capability>& content_capability,
                                      const grid::Capability& metadata_capability);

// The 64-byte signature of the snapshot signature string.
std::string sign_snapshot(const LocalAuthor& local_author, std::string_view relpath,
                          const std::optional<grid::Capability>& content_capability,
                          const grid::Capability& metadata_capability);

// Returns normally only for a valid signature. A signature that is not 64 bytes throws
// std::invalid_argument; one that does not verify throws BadSignatureError.
void verify_snapshot_signature(const RemoteAuthor& remote_author, std::string_view signature,
                               const std::optional<grid::Capability>& content_capability,
                               const grid::Capability& metadata_capability, std::string_view relpath);

}  // namespace cedar::snapshot
