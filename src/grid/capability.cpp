/*
 * Turns capability text into fields and back, and derives weaker capabilities from stronger ones.
 * Incoming text goes through parse, which strips a restriction prefix, finds the kind in a table
 * and leaves the remainder to parse_fields, which also hashes out the fields the text does not
 * carry. Building from fields runs the other way: sizes are checked, to_text prints, and the
 * result is parsed again, so both routes meet the same checks. Read-only and verify-only forms
 * skip that second parse and are made directly from fields already parsed.
 */
#include "grid/capability.h"

#include "grid/base32.h"
#include "grid/hashutil.h"

#include <array>
#include <optional>
#include <ostream>

namespace cedar::grid {
namespace {

using K = CapabilityKind;

struct KindInfo {
    K kind;
    std::string_view prefix;
    // The file kind whose field layout this kind shares. A file kind names itself here, and
    // is_directory_kind depends on that.
    K file_kind;
};

// In the order prefixes are tried. Every prefix ends in ":", so none is a prefix of another.
constexpr std::array<KindInfo, 18> kinds = {{
    {K::chk, "URI:CHK:", K::chk},
    {K::chk_verifier, "URI:CHK-Verifier:", K::chk_verifier},
    {K::lit, "URI:LIT:", K::lit},
    {K::ssk, "URI:SSK:", K::ssk},
    {K::ssk_ro, "URI:SSK-RO:", K::ssk_ro},
    {K::ssk_verifier, "URI:SSK-Verifier:", K::ssk_verifier},
    {K::mdmf, "URI:MDMF:", K::mdmf},
    {K::mdmf_ro, "URI:MDMF-RO:", K::mdmf_ro},
    {K::mdmf_verifier, "URI:MDMF-Verifier:", K::mdmf_verifier},
    {K::dir2, "URI:DIR2:", K::ssk},
    {K::dir2_ro, "URI:DIR2-RO:", K::ssk_ro},
    {K::dir2_verifier, "URI:DIR2-Verifier:", K::ssk_verifier},
    {K::dir2_chk, "URI:DIR2-CHK:", K::chk},
    {K::dir2_chk_verifier, "URI:DIR2-CHK-Verifier:", K::chk_verifier},
    {K::dir2_lit, "URI:DIR2-LIT:", K::lit},
    {K::dir2_mdmf, "URI:DIR2-MDMF:", K::mdmf},
    {K::dir2_mdmf_ro, "URI:DIR2-MDMF-RO:", K::mdmf_ro},
    {K::dir2_mdmf_verifier, "URI:DIR2-MDMF-Verifier:", K::mdmf_verifier},
}};

// The enumerator's value is the row number, so the table must keep the order in which
// CapabilityKind is declared. For example, dir2 has the value 9 and row 9 holds "URI:DIR2:"; a
// misplaced row would give kinds each other's prefixes.
const KindInfo& info(K kind) { return kinds[static_cast<std::size_t>(kind)]; }

// The kind of the same object after a file kind has been turned into another file kind
// (for example SSK -> SSK-RO), keeping a directory a directory.
K rewrap(K original, K new_file_kind) {
    if (!is_directory_kind(original)) {
        return new_file_kind;
    }
    for (const auto& k : kinds) {
        // A file kind stands in two rows, its own and its directory's, and the second test passes
        // over the first. For dir2 turned into ssk_ro, the "URI:SSK-RO:" row is skipped and
        // dir2_ro is returned.
        if (k.file_kind == new_file_kind && is_directory_kind(k.kind)) {
            return k.kind;
        }
    }
    // Reached only if the new kind is itself a directory kind, since every file kind in the table
    // has a directory row.
    throw std::logic_error("no directory form of a file kind");
}

// Expects a file kind: dir2 itself would give false, so callers map through file_kind first. The
// same holds for is_mutable_read_kind.
bool is_write_kind(K file_kind) { return file_kind == K::ssk || file_kind == K::mdmf; }

bool is_mutable_read_kind(K file_kind) { return file_kind == K::ssk_ro || file_kind == K::mdmf_ro; }

// Reads the fields of one file kind from the text after its prefix.
class FieldReader {
public:
    // Holds a view, not a copy, so the text must outlive the reader. Each successful read removes
    // what it consumed from the front, which makes the order of calls the order of the fields.
    explicit FieldReader(std::string_view rest) : rest_(rest) {}

    std::string base32_field(std::size_t bytes) {
        // The byte count fixes the width, so no search for ":" is needed: 16 bytes take 26
        // characters and 32 bytes take 52. A field that is too short pulls its ":" into the slice,
        // and decoding then refuses it.
        const std::size_t length = base32_length(bytes);
        if (rest_.size() < length) {
            throw InvalidCapability();
        }
        auto decoded = base32_decode(rest_.substr(0, length));
        if (!decoded) {
            throw InvalidCapability();
        }
        rest_.remove_prefix(length);
        return std::move(*decoded);
    }

    // One or more digits, read greedily. Values beyond 64 bits are refused: no object on
    // the grid is that large and wrapping would print a different capability.
    std::uint64_t decimal_field() {
        std::size_t n = 0;
        // Leading zeros are accepted and lost in the value: "007" reads as 7, and to_text would
        // print "7".
        std::uint64_t value = 0;
        while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') {
            const std::uint64_t digit = static_cast<std::uint64_t>(rest_[n] - '0');
            // Tests before multiplying, so nothing wraps. With value 1844674407370955161, digit 5
            // passes and gives exactly UINT64_MAX, while digit 6 lowers the limit to
            // 1844674407370955160 and is refused.
            if (value > (UINT64_MAX - digit) / 10) {
                throw InvalidCapability();
            }
            value = value * 10 + digit;
            ++n;
        }
        if (n == 0) {
            throw InvalidCapability();
        }
        rest_.remove_prefix(n);
        return value;
    }

    void separator() {
        if (rest_.empty() || rest_.front() != ':') {
            throw InvalidCapability();
        }
        rest_.remove_prefix(1);
    }

    void end() {
        if (!rest_.empty()) {
            throw InvalidCapability();
        }
    }

    // End of text, or ":" followed by anything, which is ignored.
    void end_or_extension() {
        if (!rest_.empty() && rest_.front() != ':') {
            throw InvalidCapability();
        }
    }

    std::string_view rest() const { return rest_; }

private:
    std::string_view rest_;
};

// Expects the text with its kind prefix already removed. Fields that the kind neither carries nor
// derives keep their empty or zero defaults.
CapabilityParts parse_fields(K kind, std::string_view rest) {
    CapabilityParts p;
    p.kind = kind;
    FieldReader r(rest);
    switch (info(kind).file_kind) {
        case K::chk:
        case K::chk_verifier: {
            // Both CHK forms share one layout and differ in the first field, which is the key in
            // one and the storage index in the other.
            const bool verifier = info(kind).file_kind == K::chk_verifier;
            (verifier ? p.storage_index : p.key) = r.base32_field(key_size);
            r.separator();
            p.uri_extension_hash = r.base32_field(hash_size);
            r.separator();
            p.needed_shares = r.decimal_field();
            r.separator();
            p.total_shares = r.decimal_field();
            r.separator();
            p.size = r.decimal_field();
            // A CHK text must end after the size, while a verifier's text may go on and the rest
            // is ignored. Only the CHK form has a key from which to derive the storage index.
            if (!verifier) {
                r.end();
                p.storage_index = storage_index_from_key(p.key);
            }
            break;
        }
        case K::lit: {
            // The whole remainder is the content. An empty remainder decodes to empty data, so
            // "URI:LIT:" alone is a valid literal of size 0.
            auto data = base32_decode(r.rest());
            if (!data) {
                throw InvalidCapability();
            }
            p.data = std::move(*data);
            break;
        }
        case K::ssk:
        case K::ssk_ro:
        case K::ssk_verifier:
        case K::mdmf:
        case K::mdmf_ro:
        case K::mdmf_verifier: {
            const K file_kind = info(kind).file_kind;
            // The first field has the same width in all six kinds, but its meaning depends on the
            // kind and is settled only once the rest has been read.
            std::string first = r.base32_field(key_size);
            r.separator();
            p.fingerprint = r.base32_field(hash_size);
            // SSK kinds must end after the fingerprint; MDMF kinds may carry further fields.
            if (file_kind == K::ssk || file_kind == K::ssk_ro || file_kind == K::ssk_verifier) {
                r.end();
            } else {
                r.end_or_extension();
            }
            // Derivation runs one way, from write key to read key to storage index, and each kind
            // enters the chain at the field it carries. The steps read from p because first has
            // been moved from by then.
            if (is_write_kind(file_kind)) {
                p.writekey = std::move(first);
                p.readkey = readkey_from_writekey(p.writekey);
                p.storage_index = storage_index_from_readkey(p.readkey);
            } else if (is_mutable_read_kind(file_kind)) {
                p.readkey = std::move(first);
                p.storage_index = storage_index_from_readkey(p.readkey);
            } else {
                p.storage_index = std::move(first);
            }
            break;
        }
        // Not reached through the table, whose file_kind column holds file kinds only.
        default:
            throw std::logic_error("directory kind as a file kind");
    }
    return p;
}

std::optional<K> match_prefix(std::string_view text) {
    for (const auto& k : kinds) {
        // The match is case-sensitive. "URI:DIR2-CHK:" does not match "URI:DIR2:", because "-"
        // stands where the ":" would have to be.
        if (text.starts_with(k.prefix)) {
            return k.kind;
        }
    }
    return std::nullopt;
}

CapabilityParts parse(std::string_view text) {
    // The restriction is only checked against the kind and is not recorded in the parts. At most
    // one is stripped, so "ro.imm.URI:CHK:" fails at the kind prefix.
    enum class Restriction { none, immutable, readonly } restriction = Restriction::none;
    if (text.starts_with("imm.")) {
        restriction = Restriction::immutable;
        text.remove_prefix(4);
    } else if (text.starts_with("ro.")) {
        restriction = Restriction::readonly;
        text.remove_prefix(3);
    }
    const auto kind = match_prefix(text);
    if (!kind) {
        throw InvalidCapability();
    }
    const K file_kind = info(*kind).file_kind;
    // "imm." rules out whatever can change, whether writable or read-only; verifiers still pass.
    // Testing the file kind covers the directory kinds as well.
    if (restriction == Restriction::immutable && (is_write_kind(file_kind) || is_mutable_read_kind(file_kind))) {
        throw InvalidCapability();
    }
    // "ro." rules out write kinds only, so "ro.URI:CHK:" followed by valid fields is accepted.
    if (restriction == Restriction::readonly && is_write_kind(file_kind)) {
        throw InvalidCapability();
    }
    return parse_fields(*kind, text.substr(info(*kind).prefix.size()));
}

void require_size(std::string_view field, std::size_t size) {
    if (field.size() != size) {
        throw InvalidCapability();
    }
}

}  // namespace

std::string_view prefix_of(CapabilityKind kind) { return info(kind).prefix; }

CapabilityKind file_kind_of(CapabilityKind kind) { return info(kind).file_kind; }

bool is_directory_kind(CapabilityKind kind) { return info(kind).file_kind != kind; }

// The mirror of parse_fields: a change to the layout of a kind must be made in both. Lengths are
// not checked here.
std::string CapabilityParts::to_text() const {
    std::string out(prefix_of(kind));
    switch (file_kind_of(kind)) {
        case K::chk:
        case K::chk_verifier:
            out += base32_encode(file_kind_of(kind) == K::chk ? key : storage_index);
            out += ':';
            out += base32_encode(uri_extension_hash);
            out += fmt::format(":{}:{}:{}", needed_shares, total_shares, size);
            break;
        case K::lit:
            out += base32_encode(data);
            break;
        case K::ssk:
        case K::mdmf:
            // Only the write key is printed, since parsing derives the read key and storage index
            // from it again.
            out += base32_encode(writekey);
            out += ':';
            out += base32_encode(fingerprint);
            break;
        case K::ssk_ro:
        case K::mdmf_ro:
            out += base32_encode(readkey);
            out += ':';
            out += base32_encode(fingerprint);
            break;
        case K::ssk_verifier:
        case K::mdmf_verifier:
            out += base32_encode(storage_index);
            out += ':';
            out += base32_encode(fingerprint);
            break;
        default:
            throw std::logic_error("directory kind as a file kind");
    }
    return out;
}

// Does not check that text and parts belong together; that is left to the callers. Literals have
// no size field, so the length of their data is used, and mutable kinds end up with 0.
Capability::Capability(std::string text, const CapabilityParts& parts)
    : text_(std::move(text)), kind_(parts.kind), size_(parts.kind == K::lit || parts.kind == K::dir2_lit ? parts.data.size() : parts.size) {}

// The text is kept as given, including any "ro." or "imm." and any ignored trailing fields.
Capability Capability::from_string(std::string_view text) { return Capability(std::string(text), parse(text)); }

// The text was refused or accepted when the capability was made, and parsing is deterministic.
CapabilityParts Capability::parts() const { return parse(text_); }

namespace {

// Throws InvalidCapability unless every field that `parts` prints has its size: to_text would
// happily print a key of any length.
void require_field_sizes(const CapabilityParts& parts) {
    switch (file_kind_of(parts.kind)) {
        case K::chk:
            require_size(parts.key, key_size);
            require_size(parts.uri_extension_hash, hash_size);
            break;
        case K::chk_verifier:
            require_size(parts.storage_index, key_size);
            require_size(parts.uri_extension_hash, hash_size);
            break;
        // Literal content may have any length, including none.
        case K::lit:
            break;
        case K::ssk:
        case K::mdmf:
            require_size(parts.writekey, key_size);
            require_size(parts.fingerprint, hash_size);
            break;
        case K::ssk_ro:
        case K::mdmf_ro:
            require_size(parts.readkey, key_size);
            require_size(parts.fingerprint, hash_size);
            break;
        // Only the SSK and MDMF verifiers get here.
        default:
            require_size(parts.storage_index, key_size);
            require_size(parts.fingerprint, hash_size);
            break;
    }
}

}  // namespace

Capability Capability::from_parts(const CapabilityParts& parts) {
    require_field_sizes(parts);
    // The second parse replaces whatever derived fields the caller set: a wrong storage_index
    // beside a write key has no effect on the result.
    return from_string(parts.to_text());
}

ParsedCapability ParsedCapability::from_string(std::string_view text) {
    auto parts = parse(text);
    // Must come before the parts are moved into the result, because the constructor reads the kind
    // and size from them.
    Capability capability(std::string(text), parts);
    return ParsedCapability(std::move(capability), std::move(parts));
}

ParsedCapability ParsedCapability::from_parts(const CapabilityParts& parts) {
    require_field_sizes(parts);
    return from_string(parts.to_text());
}

bool Capability::is_directory() const { return is_directory_kind(kind()); }

// A mutable file such as "URI:SSK:" is neither a file here nor a directory.
bool Capability::is_file() const { return kind() == K::chk || kind() == K::lit; }

bool Capability::is_mutable_directory() const { return kind() == K::dir2 || kind() == K::dir2_mdmf; }

bool Capability::is_readonly_directory() const { return kind() == K::dir2_ro || kind() == K::dir2_mdmf_ro; }

// False for dir2_lit, although is_directory is true for it.
bool Capability::is_immutable_directory() const { return kind() == K::dir2_chk; }

bool Capability::is_readonly() const { return !is_write_kind(file_kind_of(kind())); }

bool Capability::is_verifier() const {
    const K f = file_kind_of(kind());
    return f == K::chk_verifier || f == K::ssk_verifier || f == K::mdmf_verifier;
}

std::uint64_t Capability::size() const {
    switch (file_kind_of(kind())) {
        case K::chk:
        case K::lit:
            // The file kind is what is switched on, so immutable and literal directories answer
            // too. CHK verifiers store a size but still throw.
            return size_;
        default:
            throw std::logic_error("this kind of capability has no size");
    }
}

Capability Capability::to_readonly() const {
    // Checked before parts() so that a capability without write authority is returned without
    // parsing or hashing.
    if (!is_write_kind(file_kind_of(kind()))) {
        return *this;
    }
    return readonly_of(*this, parts());
}

Capability Capability::readonly_of(const Capability& capability, const CapabilityParts& own) {
    const K f = file_kind_of(capability.kind());
    if (!is_write_kind(f)) {
        return capability;
    }
    // Starts from empty parts, so the write key cannot reach the new text. A "URI:DIR2:"
    // capability becomes "URI:DIR2-RO:", its read key, ":" and the same fingerprint; extra MDMF
    // fields are dropped.
    CapabilityParts p;
    p.kind = rewrap(capability.kind(), f == K::ssk ? K::ssk_ro : K::mdmf_ro);
    p.readkey = own.readkey;
    p.fingerprint = own.fingerprint;
    std::string text = p.to_text();
    return Capability(std::move(text), p);
}

Capability Capability::to_verifier() const {
    // Checked before parsing: a literal has no fields worth parsing for.
    if (file_kind_of(kind()) == K::lit) {
        throw std::logic_error("literal capabilities have no verifier");
    }
    return verifier_of(*this, parts());
}

// Unlike readonly_of, this prints anew even when given a verifier, so one with a restriction
// prefix or trailing text comes back in canonical form and may compare unequal to the original.
Capability Capability::verifier_of(const Capability& capability, const CapabilityParts& own) {
    const K f = file_kind_of(capability.kind());
    K verifier_kind;
    switch (f) {
        case K::chk:
        case K::chk_verifier:
            verifier_kind = K::chk_verifier;
            break;
        case K::ssk:
        case K::ssk_ro:
        case K::ssk_verifier:
            verifier_kind = K::ssk_verifier;
            break;
        case K::mdmf:
        case K::mdmf_ro:
        case K::mdmf_verifier:
            verifier_kind = K::mdmf_verifier;
            break;
        default:
            throw std::logic_error("literal capabilities have no verifier");
    }
    // Copies the fields of both the CHK and the mutable layout; to_text prints just those the kind
    // uses, and the others are empty or zero.
    CapabilityParts p;
    p.kind = rewrap(capability.kind(), verifier_kind);
    p.storage_index = own.storage_index;
    p.fingerprint = own.fingerprint;
    p.uri_extension_hash = own.uri_extension_hash;
    p.needed_shares = own.needed_shares;
    p.total_shares = own.total_shares;
    p.size = own.size;
    std::string text = p.to_text();
    return Capability(std::move(text), p);
}

// Hashes the text as given, so the same object named with and without "ro." has different digests.
std::string Capability::hex_digest() const { return to_hex(sha256(text_)); }

std::ostream& operator<<(std::ostream& out, const Capability&) { return out << "[REDACTED]"; }

// The storage index is left unset because from_parts derives it from the key. A key or hash of the
// wrong length throws InvalidCapability.
Capability make_chk_capability(std::string_view key, std::string_view uri_extension_hash,
                               std::uint64_t needed_shares, std::uint64_t total_shares, std::uint64_t size,
                               Directory directory) {
    CapabilityParts p;
    p.kind = directory == Directory::yes ? K::dir2_chk : K::chk;
    p.key = key;
    p.uri_extension_hash = uri_extension_hash;
    p.needed_shares = needed_shares;
    p.total_shares = total_shares;
    p.size = size;
    return Capability::from_parts(p);
}

// The content itself goes into the text: the single byte "a" gives "URI:LIT:me", and empty data
// gives "URI:LIT:".
Capability make_lit_capability(std::string_view data, Directory directory) {
    CapabilityParts p;
    p.kind = directory == Directory::yes ? K::dir2_lit : K::lit;
    p.data = data;
    return Capability::from_parts(p);
}

Capability make_mutable_capability(MutableFormat format, std::string_view writekey, std::string_view fingerprint,
                                   Directory directory) {
    CapabilityParts p;
    if (format == MutableFormat::sdmf) {
        p.kind = directory == Directory::yes ? K::dir2 : K::ssk;
    } else {
        p.kind = directory == Directory::yes ? K::dir2_mdmf : K::mdmf;
    }
    // The write key and fingerprint are enough for all four kinds, as the parse in from_parts
    // supplies the read key and storage index.
    p.writekey = writekey;
    p.fingerprint = fingerprint;
    return Capability::from_parts(p);
}

}  // namespace cedar::grid
