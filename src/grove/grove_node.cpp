/*
 * Turns HTTP requests about capabilities into calls on a storage Backend, and the results or
 * exceptions back into HTTP answers. A request enters through handle(), which lets the test
 * controls step in first and then dispatches to a member bound in the constructor; a refusal is
 * thrown as a NodeError from wherever it is found and becomes a status and text there. Content of
 * at most literal_limit bytes is packed into its capability, larger content goes to the backend
 * from memory, and content over small_object_limit goes through a file. Immutable keys derive from
 * content plus the node's secret, so create_node_directory() must have written that secret before
 * a GroveNode is constructed. A mutable directory's generation ties its requests together: it is
 * the ETag, the base of a changes-since listing and what a long poll waits on.
 */
#include "grove/grove_node.h"

#include "grid/base32.h"
#include "grid/capability.h"
#include "grid/hashutil.h"
#include "grid/netstring.h"
#include "fs/files.h"
#include "async/free_heap.h"
#include "grove/answer_json.h"
#include "grove/base64.h"
#include "grove/bulk_hash.h"
#include "grove/local_backend.h"
#include "grove/network_access.h"
#include "grove/open_backend.h"
#include "grove/store.h"
#include "grove/upload_pipeline.h"

#include <sodium.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <variant>
#include <fstream>

namespace cedar::grove {

namespace {

using grid::Capability;
using grid::CapabilityKind;
using grid::ParsedCapability;
using net::ServerRequest;
using net::ServerResponse;
using ojson = nlohmann::ordered_json;

// Objects up to this size travel inside their capability ("URI:LIT:") and are not stored.
constexpr std::size_t literal_limit = 55;
// Bodies that are read whole into memory. Immutable uploads stream to disk instead, and their
// limit is the node's setting (GroveConfig::upload_limit); every other route keeps the server's
// small default.
constexpr std::size_t small_body_limit = 16 * 1024 * 1024;
// Listings of at least this many entries return the heap they used to the system.
constexpr std::size_t large_listing = 1000;

// The time recorded in a directory entry's metadata, in seconds since the epoch. The node reads
// the system clock rather than an injected Clock: the timestamp is for the node's clients, who
// compare it with their own wall-clock time, and the node runs as a process of its own, so the
// tests that drive a client's clock by hand do not drive the node's.
double wall_clock_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A refused request: the status and a short text for the body.
class NodeError : public std::runtime_error {
public:
    // The text goes to the client as the response body through what(), so it must not contain
    // secrets such as the convergence secret or a capability the client did not send.
    NodeError(unsigned status, std::string text) : std::runtime_error(std::move(text)), status(status) {}
    unsigned status;
};

// Whether a request made a new object or named one the node held already.
enum class Outcome { created, existing };

// The status is how a client learns whether its bytes were new: 201 for a new object, 200 for one
// already held. The body is the full capability string, which for a new mutable directory includes
// the authority to write.
ServerResponse created_or_existing(Outcome outcome, const Capability& capability) {
    return ServerResponse::text(outcome == Outcome::created ? 201 : 200, capability.danger_real_capability_string());
}

// For capability text that comes from a client, where a parse failure is the client's error. Text
// read back from the store goes through from_string() directly instead, so that the same failure
// passes handle()'s catch clauses and is not blamed on the client.
ParsedCapability parse_capability(std::string_view text) {
    try {
        return ParsedCapability::from_string(text);
    } catch (const grid::InvalidCapability&) {
        throw NodeError(400, "Invalid capability-string");
    }
}

// This and is_mutable_kind() are not each other's negation: a kind in neither list, such as
// mdmf_verifier, gets false from both. A new kind has to be added to one of them deliberately,
// because the default branch hides the omission.
bool is_immutable_kind(CapabilityKind kind) {
    switch (kind) {
        case CapabilityKind::chk:
        case CapabilityKind::chk_verifier:
        case CapabilityKind::lit:
        case CapabilityKind::dir2_chk:
        case CapabilityKind::dir2_chk_verifier:
        case CapabilityKind::dir2_lit:
            return true;
        default:
            return false;
    }
}

bool is_mutable_kind(CapabilityKind kind) {
    switch (kind) {
        case CapabilityKind::ssk:
        case CapabilityKind::ssk_ro:
        case CapabilityKind::mdmf:
        case CapabilityKind::mdmf_ro:
        case CapabilityKind::dir2:
        case CapabilityKind::dir2_ro:
        case CapabilityKind::dir2_mdmf:
        case CapabilityKind::dir2_mdmf_ro:
            return true;
        default:
            return false;
    }
}

// A directory kind is first mapped to the kind of file that holds it, so cases are needed for file
// kinds alone. Whatever the cases do not name is reported as SDMF.
std::string_view format_of(CapabilityKind kind) {
    switch (grid::file_kind_of(kind)) {
        case CapabilityKind::chk:
        case CapabilityKind::chk_verifier:
            return "CHK";
        case CapabilityKind::lit:
            return "LIT";
        case CapabilityKind::mdmf:
        case CapabilityKind::mdmf_ro:
        case CapabilityKind::mdmf_verifier:
            return "MDMF";
        default:
            return "SDMF";
    }
}

// Whether the capability a directory is listed through may write to it.
enum class ListingAccess { read_only, writable };

// Appends the object that describes a child, as seen through a listing with the given access,
// left open ("{...", no "}") for the caller's further members. Written as text: listings of
// thousands of entries would otherwise build and dump a tree of as many objects.
void open_child_description(std::string& out, const ParsedCapability& child, ListingAccess access) {
    const auto& capability = child.capability();
    out += "{\"ro_uri\":";
    // A capability that can write must be reduced before it is shown as ro_uri. The full string
    // appears as rw_uri in the other branch, and there just for a writable listing: otherwise
    // someone holding a read-only directory capability could pick up write authority over its
    // children.
    if (capability.is_readonly()) {
        append_json_string(out, capability.danger_real_capability_string());
    } else {
        append_json_string(out, child.to_readonly().danger_real_capability_string());
        if (access == ListingAccess::writable) {
            out += ",\"rw_uri\":";
            append_json_string(out, capability.danger_real_capability_string());
        }
    }
    // A literal carries its own bytes in the capability, so there is no stored object for a
    // verifier to name and the member is left out.
    if (grid::file_kind_of(child.kind()) != CapabilityKind::lit) {
        out += ",\"verify_uri\":";
        append_json_string(out, child.to_verifier().danger_real_capability_string());
    }
    out += is_mutable_kind(child.kind()) ? ",\"mutable\":true" : ",\"mutable\":false";
    out += ",\"format\":\"";
    out += format_of(child.kind());
    out += '"';
    // Compares the kind itself and not file_kind_of(), so directories get no size even when they
    // are stored as immutable files.
    if (child.kind() == CapabilityKind::chk || child.kind() == CapabilityKind::lit) {
        fmt::format_to(std::back_inserter(out), ",\"size\":{}", capability.size());
    }
}

// These two words are part of the stored format as well as of the answers: canonical_children()
// compares them with the kind a client sent and writes that kind into the directory's bytes.
std::string_view node_kind(const Capability& capability) {
    return capability.is_directory() ? "dirnode" : "filenode";
}

std::string_view node_kind(const ParsedCapability& capability) { return node_kind(capability.capability()); }

// An absent parameter means replace. The comparison is exact, so "True" or an empty value is
// refused with 400 and does not fall back to the default.
Backend::OnExisting parse_replace(const std::optional<std::string>& value) {
    if (!value || *value == "true") {
        return Backend::OnExisting::replace;
    }
    if (*value == "false") {
        return Backend::OnExisting::refuse;
    }
    throw NodeError(400, "replace= must be true or false");
}

// Supplies the convergence secret and the write keys of new directories, which must be
// unpredictable; randombytes_buf() is libsodium's cryptographic generator, not a seeded
// pseudo-random one.
std::string random_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    randombytes_buf(bytes.data(), n);
    return bytes;
}

std::string read_secret(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string hex((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file ends in a newline when create_node_directory() wrote it. With no ignore set and no
    // end pointer, sodium_hex2bin() fails on a character that is not hex, so trailing whitespace
    // has to go first.
    while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back()))) {
        hex.pop_back();
    }
    std::string secret(32, '\0');
    std::size_t length = 0;
    // A file that could not be opened leaves the stream failed without end-of-file. Testing for
    // that before decoding gives the reader "cannot read" and not the misleading "bad convergence
    // secret" that an empty string would cause.
    if (!in && !in.eof()) {
        throw std::runtime_error("cannot read " + path.string());
    }
    // Both tests are needed: 62 hex digits decode without error but give 31 bytes, which the
    // length test refuses, while 66 digits overflow the 32-byte buffer and fail in the call.
    // Accepting a short secret would quietly change the keys derived from it.
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(secret.data()), secret.size(), hex.data(), hex.size(),
                       nullptr, &length, nullptr) != 0 ||
        length != secret.size()) {
        throw std::runtime_error("bad convergence secret in " + path.string());
    }
    return secret;
}

// Receives an upload: in memory while it is small enough to become a row (or, at most
// literal_limit bytes, a literal capability), else hashed and written into a file of the
// store on the upload lanes while the rest arrives.
class Upload {
public:
    Upload(async::Executor ex, Backend& backend, UploadLanes& lanes) : ex_(std::move(ex)), backend_(backend), lanes_(lanes) {}

    asio::awaitable<void> receive(ServerRequest& request) {
        // One byte more than a small object may have: if the buffer does not fill, the body is
        // known to have ended within the limit. A body of exactly small_object_limit bytes
        // therefore stays small, and one byte more takes the file path. The optional lets the
        // buffer be freed before the long part of the upload.
        std::optional<fs::ChunkBuffer> start(std::in_place, small_object_limit + 1);
        auto filled = co_await fill(request, start->data(), start->size());
        if (filled <= small_object_limit) {
            small_.assign(start->data(), filled);
            BulkSha256 hash;
            hash.update(small_);
            digest_ = hash.finish();
            size_ = filled;
            co_return;
        }
        LargeUpload large(ex_, lanes_, backend_.new_large_object());
        // The first piece begins with what was read so far, so that every piece but the
        // last is whole.
        char* piece = co_await large.next_piece();
        // Depends on piece_size being at least small_object_limit + 1. With a smaller piece this
        // copy would run past its end and the unsigned subtraction below would wrap around.
        std::memcpy(piece, start->data(), filled);
        start.reset();
        filled += co_await fill(request, piece + filled, LargeUpload::piece_size - filled);
        // A full piece may or may not be the last one, so the loop goes on until a fill comes up
        // short. A body of exactly two pieces sends both here, then reads 0 bytes and leaves the
        // loop, and the call after it sends an empty final piece. Every send_piece() is preceded
        // by its own next_piece().
        while (filled == LargeUpload::piece_size) {
            large.send_piece(filled);
            piece = co_await large.next_piece();
            filled = co_await fill(request, piece, LargeUpload::piece_size);
        }
        large.send_piece(filled);
        // The digest and the file come from finish(), so neither exists until the lanes have dealt
        // with the pieces sent. Setting file_ is also what makes is_small() turn false.
        auto finished = co_await large.finish();
        size_ = large.size();
        digest_ = std::move(finished.digest);
        file_ = std::move(finished.file);
    }

    const std::string& digest() const { return digest_; }
    std::uint64_t size() const { return size_; }
    // Judged by the absence of a file, so it means something only after receive() and before
    // take_file(), which empties the pointer and would make a large upload look small.
    bool is_small() const { return !file_; }
    // Leaves small_ moved from, so it can be called once; size() and digest() stay valid because
    // they are kept separately.
    std::string take_small() { return std::move(small_); }
    std::unique_ptr<LargeObject> take_file() { return std::move(file_); }

private:
    // Reads the body into `data` until `size` bytes or its end; how many were read.
    static asio::awaitable<std::size_t> fill(ServerRequest& request, char* data, std::size_t size) {
        std::size_t filled = 0;
        // A single read may deliver less than was asked for, so reading repeats until the buffer
        // is full or a read returns 0. Callers rely on this: a result below `size` means that the
        // body has ended, not that the network was slow.
        while (filled < size) {
            auto n = co_await request.read_body_some(data + filled, size - filled);
            if (n == 0) {
                break;
            }
            filled += n;
        }
        co_return filled;
    }

    async::Executor ex_;
    // The backend and the lanes are borrowed and have to outlive the upload, including the time a
    // coroutine is suspended in receive().
    Backend& backend_;
    UploadLanes& lanes_;
    std::string small_;
    std::string digest_;
    std::unique_ptr<LargeObject> file_;
    std::uint64_t size_ = 0;
};

// The children of an immutable directory as the node keeps them: sorted by name and reduced
// to what the node keeps, so that the same children always serialise (and converge) the
// same way. Throws NodeError for children it cannot keep. The text is written directly, as
// nlohmann's dump() of the kept children would write it: the bytes decide the directory's
// capability, so they must never change.
std::string canonical_children(const ojson& children) {
    // Traced on a small case: a body with "b" holding rw_uri X and then "a" holding a null ro_uri
    // comes out as {"a":["filenode",{"ro_uri":null}],"b":["filenode",{"ro_uri":X}]}. Members other
    // than the capability and metadata are dropped, and an empty object gives "{}", which is short
    // enough to become a literal.
    if (!children.is_object()) {
        throw NodeError(400, "The body must be a JSON object of children");
    }
    // Holds pointers into the parsed body so that names, capabilities and metadata are not copied
    // for each child. They stay valid because `children` is const here and outlives the map.
    struct Kept {
        const std::string* kind = nullptr;
        const std::string* ro_uri = nullptr;  // null: kept as null
        const ojson* metadata = nullptr;      // null: none
    };
    // Keyed by the names as the parsed body holds them, which outlives the map.
    std::map<std::string_view, Kept> sorted;
    for (auto it = children.begin(); it != children.end(); ++it) {
        const std::string& name = it.key();
        const ojson& child = it.value();
        if (name.empty()) {
            throw NodeError(400, "A child name must not be empty");
        }
        // The shape is checked before child[0] and child[1] are used for anything else; the ||
        // chain stops at the first failure, so the elements are not indexed unless there are
        // exactly two.
        if (!child.is_array() || child.size() != 2 || !child[0].is_string() || !child[1].is_object()) {
            throw NodeError(400, "Each child must be a pair [kind, object]");
        }
        Kept kept;
        kept.kind = &child[0].get_ref<const std::string&>();
        if (*kept.kind != "filenode" && *kept.kind != "dirnode") {
            throw NodeError(400, "A child's kind must be filenode or dirnode");
        }
        const auto& object = child[1];
        // Both members are validated when both are present, and since rw_uri is looked at second,
        // its text is the one kept. It is written as ro_uri in either case, which loses nothing
        // because an immutable object has no write authority to keep.
        for (const char* member : {"ro_uri", "rw_uri"}) {
            auto found = object.find(member);
            if (found == object.end() || found->is_null()) {
                continue;
            }
            if (!found->is_string()) {
                throw NodeError(400, "A child's capability must be a string");
            }
            const auto& text = found->get_ref<const std::string&>();
            auto capability = parse_capability(text);
            if (!is_immutable_kind(capability.kind())) {
                throw NodeError(400, "The children of an immutable directory must be immutable");
            }
            if (node_kind(capability) != *kept.kind) {
                throw NodeError(400, "A child's kind does not match its capability");
            }
            kept.ro_uri = &text;
        }
        if (auto found = object.find("metadata"); found != object.end()) {
            if (!found->is_object()) {
                throw NodeError(400, "A child's metadata must be an object");
            }
            kept.metadata = &*found;
        }
        // The map orders names by their bytes, independent of locale and of the order sent: "B"
        // (0x42) comes before "a" (0x61). Another ordering would give existing directories new
        // capabilities.
        sorted.emplace(name, kept);
    }
    std::string out = "{";
    for (const auto& [name, kept] : sorted) {
        // The text is the lone opening brace until the first child is written, so a size above 1
        // means that a separator is due.
        if (out.size() > 1) {
            out += ',';
        }
        append_json_string(out, name);
        out += ":[";
        append_json_string(out, *kept.kind);
        out += ",{\"ro_uri\":";
        if (kept.ro_uri) {
            append_json_string(out, *kept.ro_uri);
        } else {
            out += "null";
        }
        // Metadata is not sorted the way names are. ordered_json keeps the members in the order
        // the client sent them, so {"x":1,"y":2} and {"y":2,"x":1} produce different bytes and
        // hence different directories.
        if (kept.metadata) {
            out += ",\"metadata\":";
            out += kept.metadata->dump();
        }
        out += "}]";
    }
    out += '}';
    return out;
}

// A JSON request body that must be an object holding an array under `member`.
ojson parse_batch(const std::string& body, const char* member, std::size_t max_items) {
    // The false argument makes the parser return a discarded value in place of throwing. The
    // checks then run from outside in: contains() has to precede parsed[member], because indexing
    // a non-const object by an absent name would insert a null.
    auto parsed = ojson::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains(member) || !parsed[member].is_array()) {
        throw NodeError(400, fmt::format("The body must be a JSON object with an array \"{}\"", member));
    }
    if (parsed[member].size() > max_items) {
        throw NodeError(400, fmt::format("At most {} items in one request", max_items));
    }
    return std::move(parsed[member]);
}

// The items of a body that is exactly {"<member>": ["...", ...]} with strings of base64
// characters only (what the node's own clients send), read in place; nothing for any other
// body, which parse_batch then reads as JSON. Such strings need no unescaping, and a batch of
// uploads is tens of KiB of them that a JSON tree would copy and free again.
std::optional<std::vector<std::string_view>> base64_items(std::string_view body, std::string_view member) {
    // A strict left-to-right scan in which any surprise returns nothing, leaving the verdict on
    // the body to parse_batch(). For {"objects": ["QUJD", "REVG"]} it yields views of QUJD and
    // REVG. Where "=" stands and how long an item is are not judged here; decode_base64() decides
    // that.
    std::size_t at = 0;
    auto skip_space = [&] {
        while (at < body.size() && (body[at] == ' ' || body[at] == '\t' || body[at] == '\n' || body[at] == '\r')) {
            ++at;
        }
    };
    // Skips white space before the character it looks for, so it suits the JSON punctuation but
    // not the inside of a string, where spaces count. On failure it consumes nothing but that
    // white space.
    auto take = [&](char c) {
        skip_space();
        if (at < body.size() && body[at] == c) {
            ++at;
            return true;
        }
        return false;
    };
    auto is_base64 = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
               c == '=';
    };
    // take() advances over existing characters alone, so `at` is at most body.size() and substr()
    // cannot throw. A body that ends early gives a shorter view, which fails the comparison.
    if (!take('{') || !take('"') || body.substr(at, member.size()) != member) {
        return std::nullopt;
    }
    at += member.size();
    // The closing quote must follow the name directly, which keeps a longer name such as
    // "objects2" from passing as "objects".
    if (at >= body.size() || body[at++] != '"' || !take(':') || !take('[')) {
        return std::nullopt;
    }
    std::vector<std::string_view> items;
    if (!take(']')) {
        // After a comma the loop insists on another opening quote, so a trailing comma, as in
        // ["QUJD",], is turned down as JSON would turn it down. The empty array is handled before
        // the loop because the body of a do-while runs at least once.
        do {
            if (!take('"')) {
                return std::nullopt;
            }
            auto start = at;
            while (at < body.size() && is_base64(body[at])) {
                ++at;
            }
            // A string stopped by any character outside the base64 set, a backslash escape for
            // instance, is left to the JSON parser, which can unescape it. A body that ends inside
            // a string leaves the same way.
            if (at >= body.size() || body[at] != '"') {
                return std::nullopt;
            }
            // The view points into `body`, so the request body has to stay alive and unchanged
            // while the items are in use.
            items.push_back(body.substr(start, at - start));
            ++at;
        } while (take(','));
        if (!take(']')) {
            return std::nullopt;
        }
    }
    if (!take('}')) {
        return std::nullopt;
    }
    skip_space();
    if (at != body.size()) {
        return std::nullopt;
    }
    return items;
}

// Whether an If-None-Match header names `etag` (a list of entity tags, weak ones included).
bool none_match_names(std::string_view header, std::string_view etag) {
    // Takes one comma-separated item per turn, trims it, drops a weak prefix and compares the
    // quoted text whole. For the header W/"g4", "g5" and the tag "g5", the first item becomes "g4"
    // and fails, and the second matches once its leading space is gone. The quotes belong to the
    // comparison, so callers must pass the tag quoted.
    while (!header.empty()) {
        auto comma = header.find(',');
        auto item = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
            item.remove_prefix(1);
        }
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
            item.remove_suffix(1);
        }
        if (item.starts_with("W/")) {
            item.remove_prefix(2);
        }
        if (item == etag) {
            return true;
        }
    }
    return false;
}

// Marks the capabilities that are looked up by directory_ref() and have a generation. Immutable
// directories are found by immutable_ref() and take other routes through listing and waiting.
bool is_mutable_directory_kind(CapabilityKind kind) {
    return kind == CapabilityKind::dir2 || kind == CapabilityKind::dir2_ro || kind == CapabilityKind::dir2_mdmf ||
           kind == CapabilityKind::dir2_mdmf_ro;
}

ImmutableRef immutable_ref(const ParsedCapability& capability) {
    return ImmutableRef{capability.parts().storage_index, capability.parts().key};
}

// Carries the read key and not the write key, so it can be built from a read-only capability too.
// Authority to write travels apart from it, as the enabler.
DirectoryRef directory_ref(const ParsedCapability& capability) {
    const auto& parts = capability.parts();
    return DirectoryRef{parts.storage_index, parts.fingerprint, parts.readkey};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void create_node_directory(const std::filesystem::path& node_dir, const grid::GroveConfig& config) {
    if (std::filesystem::exists(node_dir) && !std::filesystem::is_empty(node_dir)) {
        throw std::runtime_error(fmt::format("'{}' exists and is not empty", node_dir.string()));
    }
    // Remembered before create_directories() makes the path exist, because the cleanup after a
    // failed backend has to know whether the directory itself was there already.
    bool existed = std::filesystem::exists(node_dir);
    std::filesystem::create_directories(node_dir / "private");
    // Access is narrowed to the owner before the secret and the credentials are written, so they
    // do not spend even a moment in a directory others can enter.
    std::filesystem::permissions(node_dir, std::filesystem::perms::owner_all);
    std::filesystem::permissions(node_dir / "private", std::filesystem::perms::owner_all);
    // 32 bytes become 64 hex digits, and sodium_bin2hex() adds a terminating zero, hence 65.
    char hex[65];
    auto secret = random_bytes(32);
    sodium_bin2hex(hex, sizeof hex, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    fs::write_file_atomically(node_dir / "private" / "convergence", std::string(hex) + "\n",
                              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    create_network_credentials(node_dir);
    asio::io_context io;
    if (config.backend == grid::StorageBackend::local) {
        // The object is not used afterwards: constructing it is the whole purpose, and it is
        // destroyed at the end of the branch.
        GroveStore store(io.get_executor(), node_dir / "store");
    } else {
        // A node that cannot reach its cluster is refused now, with the cluster's reason,
        // rather than at its first start.
        try {
            auto backend = open_backend(io.get_executor(), node_dir, config);
        } catch (...) {
            // Cleanup failures are swallowed so that the backend's own exception is the one
            // rethrown. A directory that existed was found empty on entry, so everything in it now
            // was made here and can go while the directory stays; otherwise the directory goes
            // too.
            std::error_code ignored;
            if (existed) {
                for (const auto& made : std::filesystem::directory_iterator(node_dir, ignored)) {
                    std::filesystem::remove_all(made.path(), ignored);
                }
            } else {
                std::filesystem::remove_all(node_dir, ignored);
            }
            throw;
        }
    }
    // Written last, after the secret, the credentials and the storage have been set up, so a
    // failure in any of those leaves no configuration behind.
    grid::write_grove_config(node_dir, config);
}

// The initialisers of backend_, waits_, convergence_secret_ and test_controls_ read ex_, node_dir_
// or config_. Members are initialised in the order the class declares them, not in the order
// written here, so those three must be declared before the others.
GroveNode::GroveNode(async::Executor ex, std::filesystem::path node_dir, grid::GroveConfig config, TestControls controls,
                     Extensions extensions)
    : ex_(std::move(ex)),
      node_dir_(std::move(node_dir)),
      config_(config),
      extensions_(extensions),
      backend_(open_backend(ex_, node_dir_, config_)),
      waits_(ex_),
      convergence_secret_(read_secret(node_dir_ / "private" / "convergence")),
      test_controls_(controls == TestControls::on
                         ? std::make_unique<NodeTestControls>(ex_, config_.servers)
                         : nullptr) {
    // The handlers keep a plain `this`, as does the change observer below, so the node must stay
    // at one address and outlive its router and backend callbacks.
    auto bind = [this](auto member) {
        return [this, member](ServerRequest& request) { return (this->*member)(request); };
    };
    router_.add("GET", "/", bind(&GroveNode::welcome));
    router_.add("PUT", "/uri", bind(&GroveNode::upload), config_.upload_limit);
    router_.add("POST", "/uri", bind(&GroveNode::post_uri), small_body_limit);
    router_.add("GET", "/uri", bind(&GroveNode::download));
    router_.add("GET", "/uri/{cap}", bind(&GroveNode::get_capability));
    router_.add("POST", "/uri/{cap}", bind(&GroveNode::post_directory), small_body_limit);
    router_.add("PUT", "/uri/{cap}/{name}", bind(&GroveNode::link));
    // A durable change through this node wakes the listings waiting for it at once; changes
    // through other gateways of a shared backend are seen by the waiters' own rechecks.
    backend_->set_change_observer(
        [this](const std::string& storage_index, std::int64_t generation) { waits_.notify(storage_index, generation); });
    if (test_controls_) {
        test_controls_->add_routes(router_);
    }
}

// The returned function refers to this node without owning it; the server that calls it must be
// finished with it before the node is destroyed.
net::Handler GroveNode::handler() {
    return [this](ServerRequest& request) { return handle(request); };
}

asio::awaitable<void> GroveNode::stop() {
    // The lanes may still write the pieces of uploads whose clients went away.
    lanes_.join();
    co_await backend_->stop();
}

asio::awaitable<ServerResponse> GroveNode::handle(ServerRequest& request) {
    // Requests to the controls' own routes skip the injection, otherwise an injected answer could
    // block the very request meant to change it. before_request() stands outside the try block, so
    // what it throws is not translated into an answer here.
    if (test_controls_ && !request.path().starts_with("/test-controls/")) {
        if (auto injected = co_await test_controls_->before_request(request)) {
            co_return std::move(*injected);
        }
    }
    try {
        co_return co_await router_.dispatch(request);
    } catch (const BackendError& error) {
        // A full store is told apart from one that cannot be reached: 507 says that storage has
        // run out, while 503 stands for the other backend failures.
        co_return ServerResponse::text(error.kind == BackendError::Kind::full ? 507 : 503, error.what());
    } catch (const WriteRefused& error) {
        co_return ServerResponse::text(403, error.what());
    } catch (const NoSuchDirectory& error) {
        co_return ServerResponse::text(404, error.what());
    } catch (const net::ClientError& error) {
        // Routing errors and bodies over their route's limit, in the node's own answer format.
        // Anything else (an invalid capability read back from the store, say) is the node's
        // fault, which the server logs and answers 500.
        auto response = ServerResponse::text(error.status, error.what());
        response.headers.insert(response.headers.end(), error.headers.begin(), error.headers.end());
        co_return response;
    } catch (const NodeError& error) {
        co_return ServerResponse::text(error.status, error.what());
    }
}

// Without test controls the configured number counts as connected in full. With them the number
// can drop, which is how the checks in require_happy() can be made to fail on a local store.
std::uint32_t GroveNode::connected_servers() const {
    return test_controls_ ? test_controls_->connected() : config_.servers;
}

asio::awaitable<Backend::Servers> GroveNode::current_servers() {
    // A backend that reports its own servers wins, and then the test controls' count plays no
    // part. The fallback covers a backend that returns nothing.
    if (auto shared = co_await backend_->servers()) {
        co_return *shared;
    }
    co_return Backend::Servers{connected_servers(), config_.servers};
}

// Checked before something is stored or changed. Equality is enough: with shares_happy 3, three
// servers pass, while two give 503 with "have 2 but need 3".
asio::awaitable<void> GroveNode::require_happy() {
    auto servers = co_await current_servers();
    auto connected = servers.up;
    if (connected < config_.shares_happy) {
        throw NodeError(503, fmt::format("Not enough storage servers connected: have {} but need {}", connected,
                                         config_.shares_happy));
    }
}

// The two halves must agree. file_content() and describe_directory() rebuild the fields from a
// capability and compare them with the stored ones, so an object stored with fields that differ
// from its capability could not be read back.
struct GroveNode::Derived {
    ParsedCapability capability;
    ImmutableFields fields;
};

GroveNode::Derived GroveNode::derive(std::string_view kind, std::string_view content_digest, std::uint64_t size) {
    // Convergent keys: the same bytes give the same capability on this node, and only on this
    // node, because the node's secret takes part.
    auto params = grid::netstring(fmt::format("{},{},{}", kind, config_.shares_needed, config_.shares_total));
    // The tag, the order of the joined parts and the length are part of the stored format in
    // effect. Changing any of them gives known bytes a new capability, and uploads would no longer
    // meet the copies already held.
    auto key = grid::tagged_hash("cedar_grove_convergent_key_v1",
                                 convergence_secret_ + params + std::string(content_digest), 16);
    bool directory = kind == "dir";
    // Made from the key and the content digest, so it binds the capability to these bytes. The
    // size and share counts beside it are checked on reading, which is why they are taken from the
    // same values as the capability's parts below.
    ImmutableFields fields{grid::tagged_hash("cedar_grove_uri_extension_v1", key + std::string(content_digest)),
                                 config_.shares_needed, config_.shares_total, size, directory};
    grid::CapabilityParts parts;
    parts.kind = directory ? CapabilityKind::dir2_chk : CapabilityKind::chk;
    parts.key = std::move(key);
    parts.uri_extension_hash = fields.uri_extension_hash;
    parts.needed_shares = fields.needed_shares;
    parts.total_shares = fields.total_shares;
    parts.size = fields.size;
    return Derived{ParsedCapability::from_parts(parts), std::move(fields)};
}

// ---------------------------------------------------------------------------------------------
// Welcome

asio::awaitable<ServerResponse> GroveNode::welcome(ServerRequest& request) {
    auto t = request.query("t");
    auto current = co_await current_servers();
    if (!t) {
        co_return ServerResponse::text(
            200, fmt::format("cedar-grove node: {} of {} storage servers connected\n", current.up, current.wanted));
    }
    if (*t != "json") {
        throw NodeError(400, "Unknown t= value");
    }
    ojson servers = ojson::array();
    bool shared = config_.backend != grid::StorageBackend::local;
    auto connected_count = current.up;
    // Runs to the larger of the two numbers because more servers may be up than are wanted. With 5
    // wanted and 3 up, entries 0 to 2 are connected and 3 and 4 are listed as disconnected.
    for (std::uint32_t i = 0; i < std::max(current.wanted, current.up); ++i) {
        // The id depends on the position alone, so a server keeps its id from one request to the
        // next. It is an identity for display and is not read from the backend.
        auto id = grid::base32_encode(grid::tagged_hash("cedar_grove_server_id_v1", std::to_string(i), 20));
        bool connected = i < connected_count;
        servers.push_back(ojson{
            {"nodeid", "v0-" + id},
            {"nickname", fmt::format("grove-server-{}", i + 1)},
            {"connection_status", connected ? (shared ? "Connected to the storage cluster" : "Connected to the local store")
                                            : "Disconnected"},
            {"available_space", nullptr},
        });
    }
    // With extensions off the list is present but empty, in agreement with the handlers, which
    // then refuse or ignore the extended requests. A name belongs here exactly as long as its
    // feature is served.
    ojson extensions = ojson::array();
    if (extensions_ == Extensions::on) {
        extensions = {"generation", "changes-since", "link-many", "upload-many", "mkdir-immutable-many",
                      "long-poll", "read-many", "list-many"};
    }
    ojson body{{"node", "cedar-grove"},
               {"version", CEDAR_VERSION},
               {"shares_happy", config_.shares_happy},
               {"shares_needed", config_.shares_needed},
               {"shares_total", config_.shares_total},
               {"servers", std::move(servers)},
               {"extensions", std::move(extensions)}};
    co_return ServerResponse::json(200, body.dump());
}

// ---------------------------------------------------------------------------------------------
// Immutable files

asio::awaitable<ServerResponse> GroveNode::upload(ServerRequest& request) {
    if (request.query("t")) {
        throw NodeError(400, "Unknown t= value");
    }
    // Asked before the body is received, so a node that could not store the object refuses without
    // taking in the whole upload. Literals pass through the same check, although they need no
    // server.
    co_await require_happy();
    Upload upload(ex_, *backend_, lanes_);
    co_await upload.receive(request);
    // Nothing is stored for a literal, so it is reported as existing with 200. The boundary is
    // inclusive: 55 bytes travel in the capability, and 56 bytes are derived and stored.
    if (upload.size() <= literal_limit) {
        co_return created_or_existing(Outcome::existing, grid::make_lit_capability(upload.take_small()));
    }
    auto derived = derive("file", upload.digest(), upload.size());
    // Bytes the backend holds already are not stored again (nor flushed): storing answers
    // false and the copy just received is dropped. Asking first would cost a shared backend a
    // round trip for every upload.
    // No co_await inside a larger expression here and below: g++ 12 destroys some of the
    // temporaries of such an expression twice.
    bool created = false;
    // is_small() has to be asked before the content is taken. The fields are copied and not moved,
    // and `derived` stays whole for the answer.
    if (upload.is_small()) {
        Backend::SmallObject object{immutable_ref(derived.capability), derived.fields, upload.take_small()};
        created = co_await backend_->store_small(std::move(object));
    } else {
        auto file = upload.take_file();
        auto ref = immutable_ref(derived.capability);
        created = co_await backend_->store_large(std::move(ref), derived.fields, std::move(file));
    }
    co_return created_or_existing(created ? Outcome::created : Outcome::existing, derived.capability.capability());
}

asio::awaitable<ServerResponse> GroveNode::upload_many(ServerRequest& request) {
    co_await require_happy();
    auto body = co_await request.read_body(small_body_limit);
    // The fast path returns views into `body`, which therefore lives to the end of the loop. When
    // it declines, the same bytes are parsed as JSON and `objects` owns the strings.
    auto simple = base64_items(body, "objects");
    ojson objects;
    if (!simple) {
        // The limit on items is the body limit in bytes. An item takes more than one byte of JSON,
        // so the body's size is reached first and the count alone refuses nothing.
        objects = parse_batch(body, "objects", small_body_limit);
    }
    const std::size_t count = simple ? simple->size() : objects.size();
    std::vector<Backend::SmallObject> stored;
    ojson caps = ojson::array();
    for (std::size_t i = 0; i < count; ++i) {
        if (!simple && !objects[i].is_string()) {
            throw NodeError(400, fmt::format("Object {} is not a base64 string", i));
        }
        const std::string_view text = simple ? (*simple)[i] : std::string_view(objects[i].get_ref<const std::string&>());
        auto decoded = decode_base64(text);
        if (!decoded) {
            throw NodeError(400, fmt::format("Object {} is not standard base64", i));
        }
        auto data = std::move(*decoded);
        // Batches go to the backend as SmallObject values held in memory, so an object that would
        // need a file has to be uploaded by itself.
        if (data.size() > small_object_limit) {
            throw NodeError(400, fmt::format("Object {} is larger than {} bytes", i, small_object_limit));
        }
        if (data.size() <= literal_limit) {
            // Literals are answered without being stored, yet they take their place in `caps`: the
            // client matches capabilities to objects by position.
            caps.push_back(grid::make_lit_capability(data).danger_real_capability_string());
            continue;
        }
        auto derived = derive("file", grid::sha256(data), data.size());
        caps.push_back(derived.capability.danger_real_capability_string());
        stored.push_back({immutable_ref(derived.capability), std::move(derived.fields), std::move(data)});
    }
    // Reached after the last object has been decoded and measured, so a bad object at any index
    // refuses the request before anything is stored. The skipped call covers an empty batch and
    // one made up of literals.
    if (!stored.empty()) {
        co_await backend_->store_small_many(std::move(stored));
    }
    co_return ServerResponse::json(200, ojson{{"caps", std::move(caps)}}.dump());
}

asio::awaitable<ServerResponse> GroveNode::download(ServerRequest& request) {
    auto uri = request.query("uri");
    if (!uri) {
        throw NodeError(400, "Missing uri= parameter");
    }
    auto capability = parse_capability(*uri);
    co_return co_await download_capability(capability);
}

asio::awaitable<Backend::Content> GroveNode::file_content(const ParsedCapability& capability,
                                                          std::optional<std::uint64_t> largest) {
    if (capability.capability().is_directory()) {
        throw NodeError(400, "This capability names a directory, not a file");
    }
    // A literal is answered from the capability itself, without the backend and without the size
    // limit, because its bytes have already arrived in the request.
    if (capability.kind() == CapabilityKind::lit) {
        co_return capability.parts().data;
    }
    if (capability.kind() != CapabilityKind::chk) {
        throw NodeError(400, "This capability cannot be read");
    }
    const auto& parts = capability.parts();
    // Uses the size stated in the capability, so an oversized object is refused before it is read.
    // A false size does not help a client past this point, since the stored fields are compared
    // with it below.
    if (largest && parts.size > *largest) {
        throw NodeError(413, "Too large to read with others; read it alone");
    }
    ImmutableRef ref{parts.storage_index, parts.key};
    auto stored = co_await backend_->read_immutable(ref);
    // A matching storage index and key are not enough: the extension hash, share counts and size
    // must agree as well, or the answer is the same 404 as for an absent file. The final false
    // demands an object stored as a file and not as a directory.
    if (!stored || stored->fields != ImmutableFields{parts.uri_extension_hash, parts.needed_shares,
                                                     parts.total_shares, parts.size, false}) {
        throw NodeError(404, "No such file");
    }
    co_return std::move(stored->content);
}

asio::awaitable<ServerResponse> GroveNode::download_capability(const ParsedCapability& capability) {
    auto content = co_await file_content(capability);
    ServerResponse response;
    response.headers = {{"Content-Type", "application/octet-stream"}};
    // The content is either bytes in memory or the path of a file. A path is passed on to the
    // server as a FileBody, so a large object is not loaded here.
    if (auto* bytes = std::get_if<std::string>(&content)) {
        response.body = std::move(*bytes);
    } else {
        response.file = net::FileBody{std::get<std::filesystem::path>(content)};
    }
    co_return response;
}

// `text` is taken by value because read_many() may start this coroutine later than it creates it;
// a reference to the caller's string could be gone by then.
asio::awaitable<GroveNode::ReadItem> GroveNode::read_item(ReadKind kind, std::string text) {
    // A refusal is the answer the item's single GET would have had. Failures of the storage
    // itself are thrown: they fail the whole request, as they would fail each read.
    try {
        auto capability = parse_capability(text);
        if (kind == ReadKind::files) {
            auto content = co_await file_content(capability, small_object_limit);
            if (auto* bytes = std::get_if<std::string>(&content)) {
                co_return ReadItem{200, std::move(*bytes)};
            }
            // A small object kept as a file by an older store.
            co_return ReadItem{200, fs::read_file(std::get<std::filesystem::path>(content))};
        }
        if (!capability.capability().is_directory()) {
            throw NodeError(400, "This capability names a file, not a directory");
        }
        // Mutable directories have generations and change listings that a batch answer has no
        // place for, so they are sent to the single route.
        if (is_mutable_directory_kind(capability.kind())) {
            throw NodeError(400, "A mutable directory is listed alone");
        }
        if (capability.kind() == CapabilityKind::dir2_chk && capability.parts().size > small_object_limit) {
            throw NodeError(413, "Too large to list with others; list it alone");
        }
        auto description = co_await describe_directory(capability);
        // Built the same way as list_directory() builds it for an immutable directory, so an item
        // of a batch has the same bytes as its single listing.
        co_return ReadItem{200, "[\"dirnode\"," + description + "]"};
    } catch (const NodeError& error) {
        co_return ReadItem{error.status, error.what()};
    }
}

asio::awaitable<ServerResponse> GroveNode::read_many(ServerRequest& request, ReadKind kind) {
    auto body = co_await request.read_body(small_body_limit);
    auto caps = parse_batch(body, "caps", max_reads_per_request);
    // Checked for the whole batch before the first read, so a malformed item is refused without
    // work on the others. It also lets the loops below take the strings without testing again.
    for (const auto& cap : caps) {
        if (!cap.is_string()) {
            throw NodeError(400, "Each item of \"caps\" must be a capability string");
        }
    }
    std::vector<ReadItem> items;
    items.reserve(caps.size());
    // An empty list takes this branch as well, so a parallel group is not built from zero
    // operations.
    if (config_.backend == grid::StorageBackend::local || caps.empty()) {
        // The local store answers without waiting: one item after another costs least.
        for (const auto& cap : caps) {
            auto item = co_await read_item(kind, cap.get_ref<const std::string&>());
            items.push_back(std::move(item));
        }
    } else {
        // Each read of a shared backend waits on the network: they wait side by side. The group
        // is awaited here, so the reads end (or are cancelled with this request) before it goes on.
        using Read = decltype(asio::co_spawn(ex_, read_item(kind, {}), asio::deferred));
        std::vector<Read> reads;
        reads.reserve(caps.size());
        for (const auto& cap : caps) {
            reads.push_back(asio::co_spawn(ex_, read_item(kind, cap.get<std::string>()), asio::deferred));
        }
        // `order` gives the sequence in which the reads ended, while `results` follows the order
        // of `reads`, which is the order of the request. That is why `results` can become `items`
        // without sorting.
        auto [order, failures, results] = co_await asio::experimental::make_parallel_group(std::move(reads))
                                               .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        // A refusal is an ordinary ReadItem by now, so an exception here is a failure of the
        // storage or the node. The first one found in request order is rethrown and fails the
        // request.
        for (const auto& failure : failures) {
            if (failure) std::rethrow_exception(failure);
        }
        items = std::move(results);
    }
    ojson results = ojson::array();
    std::size_t answered = 0;
    for (auto& item : items) {
        // The running total is held to 16 MiB (16,777,216 bytes). With 16,777,000 bytes answered,
        // a 300-byte item is turned into a 413 and adds nothing, while a 200-byte item after it
        // still fits. Refusals do not count towards the total.
        if (item.status == 200 && answered + item.body.size() > small_body_limit) {
            item = ReadItem{413, "The answer is full; read it alone"};
        }
        if (item.status != 200) {
            results.push_back(ojson{{"status", item.status}, {"reason", std::move(item.body)}});
            continue;
        }
        answered += item.body.size();
        results.push_back(ojson{{"status", 200}, {"size", item.body.size()}});
    }
    // The answer is a length-prefixed JSON header followed by the bodies of the successful items,
    // joined in order with nothing between them. A client cuts them apart by the "size" of each
    // result with status 200, so the loop below must skip exactly the items that got a reason.
    auto answer = grid::netstring(ojson{{"results", std::move(results)}}.dump());
    answer.reserve(answer.size() + answered);
    for (const auto& item : items) {
        if (item.status == 200) answer += item.body;
    }
    ServerResponse response;
    response.headers = {{"Content-Type", "application/octet-stream"}};
    response.body = std::move(answer);
    co_return response;
}

// ---------------------------------------------------------------------------------------------
// Directories

asio::awaitable<ServerResponse> GroveNode::post_uri(ServerRequest& request) {
    // `t` may be absent; an empty optional equals none of these words and ends at the refusal
    // below. With extensions off the extended words end there too, so a client sees the same 400
    // as from a node that does not know them.
    auto t = request.query("t");
    if (t == "mkdir") {
        co_return co_await make_mutable_directory();
    }
    if (t == "mkdir-immutable") {
        co_return co_await make_immutable_directory(request);
    }
    if (extensions_ == Extensions::on && t == "upload-many") {
        co_return co_await upload_many(request);
    }
    if (extensions_ == Extensions::on && t == "mkdir-immutable-many") {
        co_return co_await make_immutable_directories(request);
    }
    if (extensions_ == Extensions::on && t == "read-many") {
        co_return co_await read_many(request, ReadKind::files);
    }
    if (extensions_ == Extensions::on && t == "list-many") {
        co_return co_await read_many(request, ReadKind::listings);
    }
    throw NodeError(400, "Unknown t= value");
}

asio::awaitable<ServerResponse> GroveNode::make_mutable_directory() {
    co_await require_happy();
    grid::CapabilityParts parts;
    parts.kind = CapabilityKind::dir2;
    // The key and the fingerprint are drawn at random, so two calls make two unrelated directories
    // and the answer can be "created" without asking the backend. Nothing here is derived from
    // content, unlike immutable objects.
    parts.writekey = random_bytes(grid::key_size);
    parts.fingerprint = random_bytes(grid::hash_size);
    auto capability = ParsedCapability::from_parts(parts);
    // Taken from the built capability and not from `parts`, in which neither a storage index nor a
    // read key was filled in.
    auto directory = directory_ref(capability);
    // Created from the write key, as writable_directory() does later. The two derivations must
    // agree, or the directory could not be changed through its own capability.
    auto enabler = write_enabler(capability.parts().writekey);
    co_await backend_->create_directory(std::move(directory), std::move(enabler));
    co_return created_or_existing(Outcome::created, capability.capability());
}

asio::awaitable<std::pair<Capability, bool>> GroveNode::store_immutable_directory(const ojson& children) {
    auto content = canonical_children(children);
    // The length of the canonical text decides, not that of the request, so the empty directory
    // "{}" is a literal of two bytes. It returns before the server check because it needs no
    // storage, and false says that nothing was created.
    if (content.size() <= literal_limit) {
        co_return std::pair{grid::make_lit_capability(content, grid::Directory::yes), false};
    }
    co_await require_happy();
    auto derived = derive("dir", grid::sha256(content), content.size());
    const auto& storage_index = derived.capability.parts().storage_index;
    bool created = false;
    if (content.size() <= small_object_limit) {
        Backend::SmallObject object{immutable_ref(derived.capability), derived.fields, std::move(content)};
        created = co_await backend_->store_small(std::move(object));
    } else if (bool stored = co_await backend_->has_immutable(storage_index); !stored) {
        auto file = backend_->new_large_object();
        file->write(content);
        auto ref = immutable_ref(derived.capability);
        created = co_await backend_->store_large(std::move(ref), derived.fields, std::move(file));
    }
    co_return std::pair{derived.capability.capability(), created};
}

asio::awaitable<ServerResponse> GroveNode::make_immutable_directory(ServerRequest& request) {
    auto body = co_await request.read_body(small_body_limit);
    auto children = ojson::parse(body, nullptr, false);
    // Catches text that is not JSON at all. JSON of another type, such as an array, passes here
    // and is refused with the same words by canonical_children().
    if (children.is_discarded()) {
        throw NodeError(400, "The body must be a JSON object of children");
    }
    auto [capability, created] = co_await store_immutable_directory(children);
    co_return created_or_existing(created ? Outcome::created : Outcome::existing, capability);
}

asio::awaitable<ServerResponse> GroveNode::make_immutable_directories(ServerRequest& request) {
    auto body = co_await request.read_body(small_body_limit);
    auto directories = parse_batch(body, "directories", small_body_limit);
    // Every directory is checked before any is stored, so a bad one stores nothing.
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < directories.size(); ++i) {
        try {
            contents.push_back(canonical_children(directories[i]));
        } catch (const NodeError& error) {
            // Rethrown with the index in front, because the client sent many directories and the
            // inner text does not say which of them is at fault.
            throw NodeError(error.status, fmt::format("Directory {}: {}", i, error.what()));
        }
    }
    std::vector<Backend::SmallObject> stored;
    ojson caps = ojson::array();
    for (auto& content : contents) {
        if (content.size() <= literal_limit) {
            caps.push_back(grid::make_lit_capability(content, grid::Directory::yes).danger_real_capability_string());
            continue;
        }
        // Reached by directories that have to be stored and not by literals, so a batch of
        // literals succeeds even when too few servers are connected.
        co_await require_happy();
        auto derived = derive("dir", grid::sha256(content), content.size());
        // The capability is recorded before the fields and content are moved away, and in request
        // order, although large directories are stored at once and small ones together after the
        // loop.
        caps.push_back(derived.capability.danger_real_capability_string());
        const auto& storage_index = derived.capability.parts().storage_index;
        if (content.size() <= small_object_limit) {
            stored.push_back({immutable_ref(derived.capability), std::move(derived.fields), std::move(content)});
        } else if (bool found = co_await backend_->has_immutable(storage_index); !found) {
            auto file = backend_->new_large_object();
            file->write(content);
            auto ref = immutable_ref(derived.capability);
            co_await backend_->store_large(std::move(ref), derived.fields, std::move(file));
        }
    }
    if (!stored.empty()) {
        co_await backend_->store_small_many(std::move(stored));
    }
    co_return ServerResponse::json(200, ojson{{"caps", std::move(caps)}}.dump());
}

asio::awaitable<ServerResponse> GroveNode::get_capability(ServerRequest& request) {
    auto t = request.query("t");
    if (t && *t != "json") {
        throw NodeError(400, "Unknown t= value");
    }
    auto capability = parse_capability(request.param("cap"));
    // Without t= the capability is read as a file, so a directory is refused by file_content() and
    // not listed.
    if (!t) {
        co_return co_await download_capability(capability);
    }
    if (!capability.capability().is_directory()) {
        if (capability.kind() != CapabilityKind::chk && capability.kind() != CapabilityKind::lit) {
            throw NodeError(400, "This capability cannot be read");
        }
        // A literal skips this step: its bytes are in the capability, so there is nothing the node
        // could lack.
        if (capability.kind() == CapabilityKind::chk) {
            co_await download_capability(capability);  // refuses a file this node does not hold
        }
        std::string body = "[\"filenode\",";
        open_child_description(body, capability, ListingAccess::read_only);
        body += "}]";
        co_return ServerResponse::json(200, std::move(body));
    }
    // The wait reports nothing back. list_directory() afterwards compares the tag with the
    // generation of that moment, so a wait that ran out ends in 304 and one that saw a change ends
    // in a listing. With extensions off, wait= is ignored.
    if (extensions_ == Extensions::on && request.query("wait")) {
        co_await wait_for_change(request, capability);
    }
    co_return co_await list_directory(request, capability);
}

asio::awaitable<void> GroveNode::wait_for_change(const ServerRequest& request, const ParsedCapability& capability) {
    // Dereferenced without a test, so the caller must have made sure that the parameter is
    // present, as get_capability() does.
    const auto wait = *request.query("wait");
    // Stays at -1 for anything that is not one to three digits, so "", "+5" and "1.5" share one
    // refusal with numbers that are too large. The length limit also keeps std::stoi() at 999 or
    // below, where it cannot overflow.
    int seconds = -1;
    if (!wait.empty() && wait.size() <= 3 && std::all_of(wait.begin(), wait.end(), [](char c) {
            return c >= '0' && c <= '9';
        })) {
        seconds = std::stoi(wait);
    }
    if (seconds < 0 || seconds > GenerationWaits::max_wait_seconds) {
        throw NodeError(400, fmt::format("wait= must be a whole number of seconds from 0 to {}",
                                         GenerationWaits::max_wait_seconds));
    }
    if (!is_mutable_directory_kind(capability.kind())) {
        throw NodeError(400, "Only a mutable directory's listing can wait for a change");
    }
    auto none_match = request.header("If-None-Match");
    auto directory = directory_ref(capability);
    auto generation = co_await backend_->find_directory(directory);
    // Nothing to wait for unless the client holds the current generation: any other answer is
    // the plain listing's.
    if (!none_match || !generation || !none_match_names(*none_match, fmt::format("\"g{}\"", *generation))) {
        co_return;
    }
    // The callback holds its own copy of the directory reference, so later rechecks do not depend
    // on this function's local variables.
    GenerationWaits::Current current = [this, directory]() { return backend_->find_directory(directory); };
    // Passes on the generation that was just compared with the client's tag, giving the wait a
    // fixed point to measure changes from, including one made since the lookup.
    co_await waits_.wait(directory.storage_index, *generation, std::chrono::seconds(seconds), std::move(current));
}

asio::awaitable<ServerResponse> GroveNode::list_directory(const ServerRequest& request,
                                                          const ParsedCapability& capability) {
    // Immutable directories leave here without an ETag and without looking at changes-since: their
    // content is fixed by the capability, so there is no generation to compare.
    if (!is_mutable_directory_kind(capability.kind())) {
        auto description = co_await describe_directory(capability);
        co_return ServerResponse::json(200, "[\"dirnode\"," + description + "]");
    }
    auto directory = directory_ref(capability);
    auto generation = co_await backend_->find_directory(directory);
    if (!generation) {
        throw NodeError(404, "No such directory");
    }
    // The entries changed after the generation the reader names, when it names one that this
    // node handed out (a later one would mean the reader saw what the node no longer has).
    std::optional<std::int64_t> since;
    if (extensions_ == Extensions::on) {
        auto etag = fmt::format("\"g{}\"", *generation);
        auto none_match = request.header("If-None-Match");
        // Tested before changes-since is read, so a reader who is up to date gets 304 with no body
        // and the entries are not fetched, whatever else was asked.
        if (none_match && none_match_names(*none_match, etag)) {
            ServerResponse unchanged;
            unchanged.status = 304;
            unchanged.headers = {{"ETag", etag}};
            co_return unchanged;
        }
        if (auto asked = request.query("changes-since")) {
            std::int64_t value = 0;
            auto [end, error] = std::from_chars(asked->data(), asked->data() + asked->size(), value);
            // from_chars() stops at the first character it cannot use, so the end must be checked
            // too: "12x" would otherwise pass as 12. An empty value, a number too large for 64
            // bits and a negative one are refused by the other tests.
            if (error != std::errc() || end != asked->data() + asked->size() || value < 0) {
                throw NodeError(400, "changes-since must be a generation");
            }
            // At generation 7, changes-since=5 asks for the entries changed after 5, while 9
            // leaves `since` empty and the reader gets the full listing, not an error.
            if (value <= *generation) {
                since = value;
            }
        }
    }
    auto listing = co_await backend_->list(directory, since);
    auto access = capability.capability().is_readonly() ? ListingAccess::read_only : ListingAccess::writable;
    // The backend hands out each name once, in order, so entries are written as they come.
    std::string body;
    // A rough guess of the final length, there to avoid repeated growth and copying. It does not
    // bound the body, which grows past it if the entries are long.
    body.reserve(256 + listing.entries.size() * 512);
    body += "[\"dirnode\",";
    // The directory itself is described as writable because this is the capability the client
    // sent: it shows the client nothing new, and a read-only one still yields no rw_uri. For the
    // children, `access` decides.
    open_child_description(body, capability, ListingAccess::writable);
    body += ",\"children\":{";
    bool first = true;
    for (const auto& entry : listing.entries) {
        if (!first) {
            body += ',';
        }
        first = false;
        // An entry the store holds that does not parse is the node's fault (answered 500).
        auto child = ParsedCapability::from_string(entry.child);
        append_json_string(body, entry.name);
        body += ":[\"";
        body += node_kind(child);
        body += "\",";
        open_child_description(body, child, access);
        body += ",\"metadata\":";
        append_json_value(body, entry.metadata);
        body += "}]";
    }
    // Closes, in order, the children object, the directory's description that was left open, and
    // the outer pair.
    body += "}}]";
    auto response = ServerResponse::json(200, std::move(body));
    if (extensions_ == Extensions::on) {
        // Uses the generation that came with the listing, not the one looked up earlier. The
        // directory may have changed in between, and the older number would label entries with a
        // generation they do not belong to.
        response.headers.emplace_back("ETag", fmt::format("\"g{}\"", listing.generation));
        // Tells the client to merge these entries into what it holds and not to replace it. The
        // backend decides this, so a request for changes can still be answered in full, without
        // the header. Dereferencing `since` relies on changes_only being set for a listing that
        // was asked for with one.
        if (listing.changes_only) {
            response.headers.emplace_back("Changes-Since", std::to_string(*since));
        }
    }
    // A listing of thousands of entries is a burst of its own: what it was read into is gone
    // once dropped, and the allocator would keep its pages for as long as the node runs.
    if (listing.entries.size() >= large_listing) {
        // The entries have to be released before the heap is trimmed, or their memory would still
        // be in use. By now everything needed from them is in the response.
        listing = {};
        async::return_free_heap();
    }
    co_return response;
}

// Returns the description object alone; the callers put "dirnode" and the brackets around it.
// Kinds other than the two readable immutable ones, verifiers included, are refused first.
asio::awaitable<std::string> GroveNode::describe_directory(const ParsedCapability& capability) {
    const auto& parts = capability.parts();
    switch (capability.kind()) {
        case CapabilityKind::dir2_chk:
        case CapabilityKind::dir2_lit:
            break;
        default:
            throw NodeError(400, "This capability cannot list a directory");
    }
    std::string content;
    if (capability.kind() == CapabilityKind::dir2_lit) {
        // A literal directory without data is the empty directory.
        content = parts.data.empty() ? std::string("{}") : parts.data;
    } else {
        auto ref = immutable_ref(capability);
        auto stored = co_await backend_->read_immutable(ref);
        // The same comparison as for files, with true as the last field: an object stored as a
        // plain file is not listed as a directory even if everything else matches.
        if (!stored || stored->fields != ImmutableFields{parts.uri_extension_hash, parts.needed_shares,
                                                         parts.total_shares, parts.size, true}) {
            throw NodeError(404, "No such directory");
        }
        if (auto* bytes = std::get_if<std::string>(&stored->content)) {
            content = std::move(*bytes);
        } else {
            content = fs::read_file(std::get<std::filesystem::path>(stored->content));
        }
    }
    auto stored_children = ojson::parse(content, nullptr, false);
    // A discarded parse result is not an object either, so this one test covers both broken JSON
    // and JSON of another type.
    if (!stored_children.is_object()) {
        throw NodeError(404, "No such directory");
    }
    std::string out;
    out.reserve(256 + content.size() * 2);
    open_child_description(out, capability, ListingAccess::writable);
    out += ",\"children\":{";
    bool first = true;
    // Follows the order of the stored text, which is sorted by name when canonical_children()
    // wrote it.
    for (auto& [name, child] : stored_children.items()) {
        if (!first) {
            out += ',';
        }
        first = false;
        append_json_string(out, name);
        out += ":[";
        out += child[0].dump();
        out += ',';
        auto& object = child[1];
        // Indexing inserts a null for an absent member, which is acceptable because
        // stored_children is a local copy. An absent and a null capability are thus both shown as
        // a null ro_uri, with the description left open for the metadata just as in the other
        // branch.
        if (object["ro_uri"].is_string()) {
            auto ro = ParsedCapability::from_string(object["ro_uri"].get_ref<const std::string&>());
            open_child_description(out, ro, ListingAccess::read_only);
        } else {
            out += "{\"ro_uri\":null";
        }
        if (object.contains("metadata")) {
            out += ",\"metadata\":";
            out += object["metadata"].dump();
        }
        out += "}]";
    }
    out += "}}";
    co_return out;
}

asio::awaitable<GroveNode::Writable> GroveNode::writable_directory(const ParsedCapability& directory) {
    // The checks go from the form of the capability to the state of the store, so one that could
    // not work costs no backend call. The result holds the two things backend_->link() needs:
    // which directory, and the enabler that comes from the write key.
    if (!directory.capability().is_directory()) {
        throw NodeError(400, "This capability names a file, not a directory");
    }
    if (!directory.capability().is_mutable_directory()) {
        throw NodeError(403, "This directory cannot be changed through this capability");
    }
    auto ref = directory_ref(directory);
    auto found = co_await backend_->find_directory(ref);
    if (!found) {
        throw NodeError(404, "No such directory");
    }
    co_return Writable{std::move(ref), write_enabler(directory.parts().writekey)};
}

namespace {

// Names the kinds whose content must be in the backend for a link to be useful. Literals bring
// their own bytes, and other kinds are linked without being looked up.
bool is_stored_kind(const ParsedCapability& child) {
    return child.kind() == CapabilityKind::chk || child.kind() == CapabilityKind::dir2_chk;
}

// Why an entry's child cannot be linked, or nothing when it can; `stored` holds the storage
// indexes of the children that the backend holds (asked for all of a request's at once).
std::optional<std::pair<unsigned, std::string>> refuse_child(const std::set<std::string>& stored,
                                                             const ParsedCapability& child) {
    // An immutable object of this node that is not stored (a power loss took it before it was
    // durable) must not become reachable: its uploader has to store it again.
    if (is_stored_kind(child) && !stored.contains(child.parts().storage_index)) {
        return std::pair{409u, std::string("The linked object is not stored on this node; upload it again")};
    }
    return std::nullopt;
}

constexpr const char* existing_refused = "There is already an entry of that name, and replace=false was given";
constexpr std::size_t max_links = 4096;

}  // namespace

asio::awaitable<ServerResponse> GroveNode::link(ServerRequest& request) {
    if (request.query("t") != "uri") {
        throw NodeError(400, "Unknown t= value");
    }
    auto on_existing = parse_replace(request.query("replace"));
    auto directory = parse_capability(request.param("cap"));
    const auto& name = request.param("name");
    // The body is one capability, so it gets a far smaller limit than a batch. Trailing white
    // space is trimmed next because text sent from a file or a shell commonly ends in a newline,
    // which is not part of the capability.
    auto body = co_await request.read_body(64 * 1024);
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) {
        body.pop_back();
    }
    auto child = parse_capability(body);
    auto writable = co_await writable_directory(directory);
    std::vector<std::string> indexes;
    if (is_stored_kind(child)) {
        indexes.push_back(child.parts().storage_index);
    }
    // Called with an empty list when the child is not of a stored kind; refuse_child() does not
    // consult the set for such a child.
    auto stored = co_await backend_->stored_immutables(std::move(indexes));
    if (auto refused = refuse_child(stored, child)) {
        throw NodeError(refused->first, refused->second);
    }
    co_await require_happy();
    auto text = child.danger_real_capability_string();
    std::vector<Backend::Link> links;
    // A single link is a batch of one and so takes the same backend call as link_many(). `text` is
    // copied into it because the answer repeats the capability afterwards.
    links.push_back({name, text, on_existing});
    auto results = co_await backend_->link(std::move(writable.directory), std::move(writable.enabler),
                                           std::move(links), wall_clock_seconds());
    // One link was sent, so one result is expected, and at() throws if there is none. A new entry
    // answers 201, a replaced one 200, and an existing one under replace=false 409.
    switch (results.at(0)) {
        case Backend::LinkResult::refused_existing:
            throw NodeError(409, existing_refused);
        case Backend::LinkResult::replaced:
            co_return ServerResponse::text(200, text);
        case Backend::LinkResult::created:
            break;
    }
    co_return ServerResponse::text(201, text);
}

asio::awaitable<ServerResponse> GroveNode::post_directory(ServerRequest& request) {
    if (extensions_ == Extensions::on && request.query("t") == "link-many") {
        co_return co_await link_many(request);
    }
    throw NodeError(400, "Unknown t= value");
}

asio::awaitable<ServerResponse> GroveNode::link_many(ServerRequest& request) {
    auto directory = parse_capability(request.param("cap"));
    auto body = co_await request.read_body(small_body_limit);
    auto entries = parse_batch(body, "entries", max_links);
    struct Requested {
        std::string name;
        std::string cap;
        Backend::OnExisting on_existing;
    };
    std::vector<Requested> requested;
    std::set<std::string> names;
    for (const auto& entry : entries) {
        // The order within the chain matters: `entry` is const, and indexing a const object by an
        // absent name is undefined, so contains() guards each lookup. A malformed entry fails the
        // whole request, unlike a bad name or capability, which is answered for that entry alone
        // further down.
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() || !entry.contains("cap") ||
            !entry["cap"].is_string() || (entry.contains("replace") && !entry["replace"].is_boolean())) {
            throw NodeError(400, "Each entry must be {\"name\": text, \"cap\": text, \"replace\": true|false}");
        }
        auto name = entry["name"].get<std::string>();
        // With the same name twice, the result would depend on which link came first and replace=
        // would be judged against the request's own entry, so the request is refused before
        // anything is linked.
        if (!names.insert(name).second) {
            throw NodeError(400, "An entry name appears twice in one request");
        }
        // Replacing is the default here as it is for the single link in parse_replace().
        bool replace = !entry.contains("replace") || entry["replace"].get<bool>();
        requested.push_back({std::move(name), entry["cap"].get<std::string>(),
                             replace ? Backend::OnExisting::replace : Backend::OnExisting::refuse});
    }
    auto writable = co_await writable_directory(directory);

    // Each entry's child parsed once; an entry whose child does not parse is refused below.
    std::vector<std::optional<ParsedCapability>> children;
    children.reserve(requested.size());
    std::vector<std::string> indexes;
    for (const auto& entry : requested) {
        try {
            children.push_back(ParsedCapability::from_string(entry.cap));
            if (is_stored_kind(*children.back())) {
                indexes.push_back(children.back()->parts().storage_index);
            }
        } catch (const grid::InvalidCapability&) {
            // Adds an empty place and does not skip the entry: children[i] must belong to
            // requested[i] in the loop below.
            children.emplace_back();
        }
    }
    auto stored = co_await backend_->stored_immutables(std::move(indexes));
    // Each entry's own refusal, or its place among the links made.
    ojson results = ojson::array();
    std::vector<Backend::Link> links;
    // Needed because refused entries have results but no links. If the second of three entries is
    // refused, this holds 0 and 2, and the backend's outcome number 1 is written to result 2.
    std::vector<std::size_t> linked;  // the result index of each link
    for (std::size_t i = 0; i < requested.size(); ++i) {
        auto& entry = requested[i];
        std::optional<std::pair<unsigned, std::string>> refused;
        if (entry.name.empty()) {
            refused = std::pair{400u, std::string("An entry name must not be empty")};
        } else if (!children[i]) {
            refused = std::pair{400u, std::string(grid::InvalidCapability().what())};
        } else {
            refused = refuse_child(stored, *children[i]);
            if (!refused) {
                // Read before this entry's result is appended, so the size is the index the result
                // is about to get. The name and capability are moved out afterwards, when the
                // checks that need them are done.
                linked.push_back(results.size());
                links.push_back({std::move(entry.name), std::move(entry.cap), entry.on_existing});
            }
        }
        // An accepted entry gets an empty object as a placeholder, filled in once the backend has
        // answered. This keeps the results in the order of the request.
        results.push_back(refused ? ojson{{"status", refused->first}, {"reason", refused->second}} : ojson::object());
    }
    co_await require_happy();
    if (!links.empty()) {
        auto outcomes = co_await backend_->link(std::move(writable.directory), std::move(writable.enabler),
                                                std::move(links), wall_clock_seconds());
        // Outcomes are matched to links by position, so `linked` must have been filled in the same
        // order as `links`.
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            auto& result = results[linked[i]];
            switch (outcomes[i]) {
                case Backend::LinkResult::created:
                    result["status"] = 201;
                    break;
                case Backend::LinkResult::replaced:
                    result["status"] = 200;
                    break;
                case Backend::LinkResult::refused_existing:
                    result["status"] = 409;
                    result["reason"] = existing_refused;
                    break;
            }
        }
    }
    // The request as a whole answers 200 even if entries were refused; a client has to read the
    // status inside each result.
    co_return ServerResponse::json(200, ojson{{"results", std::move(results)}}.dump());
}

}  // namespace cedar::grove
