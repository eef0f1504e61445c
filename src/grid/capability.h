// Capability strings: the names of objects on the storage grid, which also carry the authority
// over them (write, read or verify only). Every capability the system handles goes through
// this library, so that malformed or hostile text is refused in one place and the read-only
// and verify-only forms derived here agree byte for byte with the grove node's.
//
// Public API (namespace cedar::grid):
//
//   Capability::from_string(text)       parse; any refused text throws InvalidCapability, whose
//                                       message is exactly "Invalid capability-string" and never
//                                       contains the text.
//   cap.danger_real_capability_string() the text, exactly as given; the only way to get it.
//   operator<< / fmt / gtest printing   always "[REDACTED]".
//   ==, <=>, std::hash<Capability>      by text: two texts naming the same object (one with
//                                       ignored trailing fields) are different capabilities.
//   is_directory, is_file, is_mutable_directory, is_readonly_directory,
//   is_immutable_directory, is_readonly, is_verifier, kind()
//   size()                              bytes of a CHK/LIT file or immutable directory; other
//                                       kinds throw std::logic_error.
//   to_readonly()                       write kinds -> read-only kinds; read-only kinds return
//                                       the same capability, text unchanged.
//   to_verifier()                       verify-only form; literal kinds throw std::logic_error.
//   hex_digest()                        SHA-256 of the text, 64 lower-case hex digits.
//   parts()                             the parsed fields (keys, fingerprint, storage index...),
//                                       parsed again from the text on each call: a capability
//                                       holds only its text, kind and size, since the daemon
//                                       keeps tens of thousands of them
//
// ParsedCapability: a capability and its fields, parsed once, for code that uses the fields of
// one capability several times in a short while (the node, for each capability a request
// names): parsing hashes to derive keys and storage indexes, which every parts(),
// to_readonly() and to_verifier() of a plain Capability repeats.
//
// Building capabilities from fresh keys (for a node minting new objects):
//
//   make_chk_capability(key, uri_extension_hash, needed, total, size, Directory)
//       "URI:CHK:" or "URI:DIR2-CHK:"
//   make_lit_capability(data, Directory)  "URI:LIT:" or "URI:DIR2-LIT:"
//   make_mutable_capability(MutableFormat, writekey, fingerprint, Directory)
//       "URI:SSK:", "URI:MDMF:", "URI:DIR2:" or "URI:DIR2-MDMF:"
//   Capability::from_parts(parts)         any kind from its fields (derived fields are
//                                         recomputed, not trusted)
//
// The primitives live in grid/base32.h (base32_encode/decode), grid/netstring.h and
// grid/hashutil.h (tagged_hash, storage_index_from_key, readkey_from_writekey,
// storage_index_from_readkey).
//
// This header and its sources include no Asio, so they also build alone for the fuzz target.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace cedar::grid {

// The one failure of parsing. A value error: it derives from std::invalid_argument.
class InvalidCapability : public std::invalid_argument {
public:
    InvalidCapability() : std::invalid_argument("Invalid capability-string") {}
};

// Every kind the parser accepts, in the order prefixes are tried.
enum class CapabilityKind : std::uint8_t {
    chk,
    chk_verifier,
    lit,
    ssk,
    ssk_ro,
    ssk_verifier,
    mdmf,
    mdmf_ro,
    mdmf_verifier,
    dir2,
    dir2_ro,
    dir2_verifier,
    dir2_chk,
    dir2_chk_verifier,
    dir2_lit,
    dir2_mdmf,
    dir2_mdmf_ro,
    dir2_mdmf_verifier,
};

// "URI:CHK:", "URI:DIR2-MDMF-RO:", ...
std::string_view prefix_of(CapabilityKind kind);

// The file kind a directory kind wraps ("URI:DIR2:" wraps "URI:SSK:"); file kinds map to
// themselves.
CapabilityKind file_kind_of(CapabilityKind kind);

bool is_directory_kind(CapabilityKind kind);

enum class Directory : bool { no, yes };
enum class MutableFormat : std::uint8_t { sdmf, mdmf };

// The parsed form of a capability. Which fields are set depends on the kind; unset byte
// fields are empty and unset numbers zero.
struct CapabilityParts {
    CapabilityKind kind = CapabilityKind::lit;
    std::string key;                 // CHK kinds: 16-byte encryption key
    std::string uri_extension_hash;  // CHK and CHK verifier kinds: 32 bytes
    std::uint64_t needed_shares = 0;
    std::uint64_t total_shares = 0;
    std::uint64_t size = 0;          // CHK kinds: plaintext length
    std::string data;                // literal kinds: the whole content
    std::string writekey;            // mutable write kinds: 16 bytes
    std::string readkey;             // mutable write and read kinds (derived for write kinds)
    std::string fingerprint;         // mutable kinds and their verifiers: 32 bytes
    std::string storage_index;       // every kind but literals (derived unless a verifier)

    // The canonical text: no restriction prefix, no ignored trailing fields, numbers without
    // leading zeros. Derived fields are not consulted except where the text carries them.
    std::string to_text() const;

    friend bool operator==(const CapabilityParts&, const CapabilityParts&) = default;
};

class Capability {
public:
    static Capability from_string(std::string_view text);

    // Prints `parts` canonically and parses the result, so derived fields are recomputed.
    // Throws InvalidCapability if the fields do not make a valid capability (wrong key sizes).
    static Capability from_parts(const CapabilityParts& parts);

    const std::string& danger_real_capability_string() const { return text_; }
    CapabilityParts parts() const;
    CapabilityKind kind() const { return kind_; }

    bool is_directory() const;
    bool is_file() const;
    bool is_mutable_directory() const;
    bool is_readonly_directory() const;
    bool is_immutable_directory() const;
    bool is_readonly() const;  // true for verifiers too: they carry no write authority
    bool is_verifier() const;

    std::uint64_t size() const;
    Capability to_readonly() const;
    Capability to_verifier() const;
    std::string hex_digest() const;

    friend bool operator==(const Capability& a, const Capability& b) { return a.text_ == b.text_; }
    friend std::strong_ordering operator<=>(const Capability& a, const Capability& b) {
        return a.text_.compare(b.text_) <=> 0;
    }

private:
    friend class ParsedCapability;
    Capability(std::string text, const CapabilityParts& parts);
    // The derived forms of a capability whose fields are `own`.
    static Capability readonly_of(const Capability& capability, const CapabilityParts& own);
    static Capability verifier_of(const Capability& capability, const CapabilityParts& own);

    std::string text_;
    CapabilityKind kind_;
    // CHK kinds: the plaintext length; literal kinds: the data's.
    std::uint64_t size_ = 0;
};

class ParsedCapability {
public:
    // Both throw InvalidCapability as Capability's do.
    static ParsedCapability from_string(std::string_view text);
    static ParsedCapability from_parts(const CapabilityParts& parts);

    const Capability& capability() const { return capability_; }
    const CapabilityParts& parts() const { return parts_; }
    CapabilityKind kind() const { return capability_.kind(); }
    const std::string& danger_real_capability_string() const { return capability_.danger_real_capability_string(); }

    // As Capability's, without parsing again.
    Capability to_readonly() const { return Capability::readonly_of(capability_, parts_); }
    Capability to_verifier() const { return Capability::verifier_of(capability_, parts_); }

private:
    ParsedCapability(Capability capability, CapabilityParts parts)
        : capability_(std::move(capability)), parts_(std::move(parts)) {}

    Capability capability_;
    CapabilityParts parts_;
};

// Writes "[REDACTED]"; also what gtest prints for a Capability.
std::ostream& operator<<(std::ostream& out, const Capability& capability);

Capability make_chk_capability(std::string_view key, std::string_view uri_extension_hash,
                               std::uint64_t needed_shares, std::uint64_t total_shares, std::uint64_t size,
                               Directory directory = Directory::no);
Capability make_lit_capability(std::string_view data, Directory directory = Directory::no);
Capability make_mutable_capability(MutableFormat format, std::string_view writekey, std::string_view fingerprint,
                                   Directory directory = Directory::no);

}  // namespace cedar::grid

template <>
struct std::hash<cedar::grid::Capability> {
    std::size_t operator()(const cedar::grid::Capability& capability) const noexcept {
        return std::hash<std::string>{}(capability.danger_real_capability_string());
    }
};

template <>
struct fmt::formatter<cedar::grid::Capability> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const cedar::grid::Capability&, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format("[REDACTED]", ctx);
    }
};
