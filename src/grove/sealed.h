// Sealing: what a gateway writes to storage it does not trust, encrypted and authenticated
// with keys derived from the capability it was sent.
//
//   content_key(key)              the key of an immutable object's chunks, from the 16-byte key
//                                 of its capability (held by read and write capabilities alike)
//   seal_chunk / open_chunk       one chunk of an object (XChaCha20-Poly1305). The nonce is the
//                                 chunk's number: a content key seals one content only (it is
//                                 derived from the content), so a nonce is never used twice for
//                                 different bytes. The storage index and the chunk number are
//                                 authenticated, so chunks cannot be swapped between objects or
//                                 places.
//   DirectoryKeys(readkey)        the keys of a mutable directory: entry names become keyed
//                                 hashes (omap keys: looked up and listed without showing the
//                                 name), entries are sealed with a random nonce and bound to
//                                 their key, and the fingerprint is stored as a keyed tag.
//
// open_* return null for anything that was not sealed by these keys (tampered, misplaced,
// another key).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cedar::grove {

std::string content_key(std::string_view capability_key);

std::string seal_chunk(std::string_view key, std::string_view storage_index, std::uint64_t chunk,
                       std::string_view plaintext);
std::optional<std::string> open_chunk(std::string_view key, std::string_view storage_index,
                                      std::uint64_t chunk, std::string_view sealed);

class DirectoryKeys {
public:
    explicit DirectoryKeys(std::string_view readkey);

    // The omap key of an entry name: 64 hex digits.
    std::string entry_key(std::string_view name) const;
    std::string seal_entry(std::string_view entry_key, std::string_view record) const;
    std::optional<std::string> open_entry(std::string_view entry_key, std::string_view sealed) const;
    // What the directory stores in place of its fingerprint.
    std::string fingerprint_tag(std::string_view fingerprint) const;

private:
    std::string names_;
    std::string entries_;
    std::string fingerprint_;
};

}  // namespace cedar::grove
