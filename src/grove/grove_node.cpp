#include "grove/grove_node.h"

#include "grid/base32.h"
#include "grid/capability.h"
#include "grid/hashutil.h"
#include "grid/netstring.h"
#include "fs/files.h"

#include <sodium.h>

#include <chrono>
#include <fstream>

namespace cedar::grove {

namespace {

using grid::Capability;
using grid::CapabilityKind;
using net::ServerRequest;
using net::ServerResponse;
using ojson = nlohmann::ordered_json;

// Objects up to this size travel inside their capability ("URI:LIT:") and are not stored.
constexpr std::size_t literal_limit = 55;
// Bodies that are read whole into memory. Immutable uploads stream to disk instead, and their
// limit is the node's setting (GroveConfig::upload_limit); every other route keeps the server's
// small default.
constexpr std::size_t small_body_limit = 16 * 1024 * 1024;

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
    NodeError(unsigned status, std::string text) : std::runtime_error(std::move(text)), status(status) {}
    unsigned status;
};

// Whether a request made a new object or named one the node held already.
enum class Outcome { created, existing };

ServerResponse created_or_existing(Outcome outcome, const Capability& capability) {
    return ServerResponse::text(outcome == Outcome::created ? 201 : 200, capability.danger_real_capability_string());
}

Capability parse_capability(std::string_view text) {
    try {
        return Capability::from_string(text);
    } catch (const grid::InvalidCapability&) {
        throw NodeError(400, "Invalid capability-string");
    }
}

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

// The members of a child object that describe the child itself, as seen through a listing
// with the given access.
ojson describe_child(const Capability& child, ListingAccess access) {
    ojson object;
    bool writable = !child.is_readonly();
    object["ro_uri"] = child.to_readonly().danger_real_capability_string();
    if (access == ListingAccess::writable && writable) {
        object["rw_uri"] = child.danger_real_capability_string();
    }
    auto file_kind = grid::file_kind_of(child.kind());
    if (file_kind != CapabilityKind::lit) {
        object["verify_uri"] = child.to_verifier().danger_real_capability_string();
    }
    object["mutable"] = is_mutable_kind(child.kind());
    object["format"] = format_of(child.kind());
    if (child.kind() == CapabilityKind::chk || child.kind() == CapabilityKind::lit) {
        object["size"] = child.size();
    }
    return object;
}

std::string_view node_kind(const Capability& capability) {
    return capability.is_directory() ? "dirnode" : "filenode";
}

GroveStore::OnExisting parse_replace(const std::optional<std::string>& value) {
    if (!value || *value == "true") {
        return GroveStore::OnExisting::replace;
    }
    if (*value == "false") {
        return GroveStore::OnExisting::refuse;
    }
    throw NodeError(400, "replace= must be true or false");
}

std::string random_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    randombytes_buf(bytes.data(), n);
    return bytes;
}

std::string read_secret(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string hex((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back()))) {
        hex.pop_back();
    }
    std::string secret(32, '\0');
    std::size_t length = 0;
    if (!in && !in.eof()) {
        throw std::runtime_error("cannot read " + path.string());
    }
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(secret.data()), secret.size(), hex.data(), hex.size(),
                       nullptr, &length, nullptr) != 0 ||
        length != secret.size()) {
        throw std::runtime_error("bad convergence secret in " + path.string());
    }
    return secret;
}

// Streams an upload into a temporary file while hashing it; the first bytes are also kept so
// that a small object can become a literal capability.
class Upload {
public:
    explicit Upload(std::unique_ptr<fs::TempFile> file) : file_(std::move(file)) { crypto_hash_sha256_init(&state_); }

    void add(std::string_view chunk) {
        crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
        if (head_.size() <= literal_limit) {
            head_.append(chunk.substr(0, literal_limit + 1 - head_.size()));
        }
        file_->write(chunk);
        size_ += chunk.size();
    }
    std::string digest() {
        std::string out(crypto_hash_sha256_BYTES, '\0');
        crypto_hash_sha256_final(&state_, reinterpret_cast<unsigned char*>(out.data()));
        return out;
    }

    std::uint64_t size() const { return size_; }
    const std::string& head() const { return head_; }
    fs::TempFile& file() { return *file_; }

private:
    std::unique_ptr<fs::TempFile> file_;
    crypto_hash_sha256_state state_{};
    std::string head_;
    std::uint64_t size_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

void create_node_directory(const std::filesystem::path& node_dir, const grid::GroveConfig& config) {
    if (std::filesystem::exists(node_dir) && !std::filesystem::is_empty(node_dir)) {
        throw std::runtime_error(fmt::format("'{}' exists and is not empty", node_dir.string()));
    }
    std::filesystem::create_directories(node_dir / "private");
    std::filesystem::permissions(node_dir, std::filesystem::perms::owner_all);
    std::filesystem::permissions(node_dir / "private", std::filesystem::perms::owner_all);
    char hex[65];
    auto secret = random_bytes(32);
    sodium_bin2hex(hex, sizeof hex, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    fs::write_file_atomically(node_dir / "private" / "convergence", std::string(hex) + "\n",
                              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    GroveStore store(node_dir / "store");
    grid::write_grove_config(node_dir, config);
}

GroveNode::GroveNode(async::Executor ex, std::filesystem::path node_dir, grid::GroveConfig config,
                     TestControls controls)
    : ex_(std::move(ex)),
      node_dir_(std::move(node_dir)),
      config_(config),
      store_(node_dir_ / "store"),
      convergence_secret_(read_secret(node_dir_ / "private" / "convergence")),
      test_controls_(controls == TestControls::on
                         ? std::make_unique<NodeTestControls>(ex_, config_.servers)
                         : nullptr) {
    auto bind = [this](auto member) {
        return [this, member](ServerRequest& request) { return (this->*member)(request); };
    };
    router_.add("GET", "/", bind(&GroveNode::welcome));
    router_.add("PUT", "/uri", bind(&GroveNode::upload), config_.upload_limit);
    router_.add("POST", "/uri", bind(&GroveNode::post_uri), small_body_limit);
    router_.add("GET", "/uri", bind(&GroveNode::download));
    router_.add("GET", "/uri/{cap}", bind(&GroveNode::get_capability));
    router_.add("PUT", "/uri/{cap}/{name}", bind(&GroveNode::link));
    if (test_controls_) {
        test_controls_->add_routes(router_);
    }
}

net::Handler GroveNode::handler() {
    return [this](ServerRequest& request) { return handle(request); };
}

asio::awaitable<ServerResponse> GroveNode::handle(ServerRequest& request) {
    if (test_controls_ && !request.path().starts_with("/test-controls/")) {
        if (auto injected = co_await test_controls_->before_request(request)) {
            co_return std::move(*injected);
        }
    }
    try {
        co_return co_await router_.dispatch(request);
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

std::uint32_t GroveNode::connected_servers() const {
    return test_controls_ ? test_controls_->connected() : config_.servers;
}

void GroveNode::require_happy() const {
    auto connected = connected_servers();
    if (connected < config_.shares_happy) {
        throw NodeError(503, fmt::format("Not enough storage servers connected: have {} but need {}", connected,
                                         config_.shares_happy));
    }
}

// ---------------------------------------------------------------------------------------------
// Welcome

asio::awaitable<ServerResponse> GroveNode::welcome(ServerRequest& request) {
    auto t = request.query("t");
    if (!t) {
        co_return ServerResponse::text(
            200, fmt::format("cedar-grove node: {} of {} storage servers connected\n", connected_servers(),
                             config_.servers));
    }
    if (*t != "json") {
        throw NodeError(400, "Unknown t= value");
    }
    ojson servers = ojson::array();
    auto connected_count = connected_servers();
    for (std::uint32_t i = 0; i < config_.servers; ++i) {
        auto id = grid::base32_encode(grid::tagged_hash("cedar_grove_server_id_v1", std::to_string(i), 20));
        bool connected = i < connected_count;
        servers.push_back(ojson{
            {"nodeid", "v0-" + id},
            {"nickname", fmt::format("grove-server-{}", i + 1)},
            {"connection_status", connected ? "Connected to the local store" : "Disconnected"},
            {"available_space", nullptr},
        });
    }
    ojson body{{"node", "cedar-grove"},
               {"version", CEDAR_VERSION},
               {"shares_happy", config_.shares_happy},
               {"servers", std::move(servers)}};
    co_return ServerResponse::json(200, body.dump());
}

// ---------------------------------------------------------------------------------------------
// Immutable files

asio::awaitable<ServerResponse> GroveNode::upload(ServerRequest& request) {
    if (request.query("t")) {
        throw NodeError(400, "Unknown t= value");
    }
    require_happy();
    Upload upload(store_.new_temp_file());
    std::function<void(std::string_view)> sink = [&](std::string_view chunk) { upload.add(chunk); };
    co_await request.read_body_chunks(sink);
    if (upload.size() <= literal_limit) {
        co_return created_or_existing(Outcome::existing, grid::make_lit_capability(upload.head()));
    }
    auto digest = upload.digest();
    // Convergent keys: the same bytes give the same capability on this node, and only on this
    // node, because the node's secret takes part.
    auto params = grid::netstring(fmt::format("file,{},{}", config_.shares_needed, config_.shares_total));
    auto key = grid::tagged_hash("cedar_grove_convergent_key_v1", convergence_secret_ + params + digest, 16);
    GroveStore::Immutable fields{grid::tagged_hash("cedar_grove_uri_extension_v1", key + digest),
                                 config_.shares_needed, config_.shares_total, upload.size(), false};
    auto capability = grid::make_chk_capability(key, fields.uri_extension_hash, fields.needed_shares,
                                                fields.total_shares, fields.size);
    // Bytes the node already holds need no flush: the temporary copy is simply dropped.
    if (store_.find_immutable(capability.parts().storage_index)) {
        co_return created_or_existing(Outcome::existing, capability);
    }
    bool created = store_.add_immutable(capability.parts().storage_index, fields, upload.file());
    co_return created_or_existing(created ? Outcome::created : Outcome::existing, capability);
}

asio::awaitable<ServerResponse> GroveNode::download(ServerRequest& request) {
    auto uri = request.query("uri");
    if (!uri) {
        throw NodeError(400, "Missing uri= parameter");
    }
    co_return download_capability(*uri);
}

ServerResponse GroveNode::download_capability(const std::string& text) {
    auto capability = parse_capability(text);
    if (capability.is_directory()) {
        throw NodeError(400, "This capability names a directory, not a file");
    }
    if (capability.kind() == CapabilityKind::lit) {
        auto response = ServerResponse::text(200, capability.parts().data);
        response.headers = {{"Content-Type", "application/octet-stream"}};
        return response;
    }
    if (capability.kind() != CapabilityKind::chk) {
        throw NodeError(400, "This capability cannot be read");
    }
    const auto& parts = capability.parts();
    auto stored = store_.find_immutable(parts.storage_index);
    if (!stored || stored->directory ||
        *stored != GroveStore::Immutable{parts.uri_extension_hash, parts.needed_shares, parts.total_shares,
                                         parts.size, false}) {
        throw NodeError(404, "No such file");
    }
    ServerResponse response;
    response.headers = {{"Content-Type", "application/octet-stream"}};
    response.file = net::FileBody{store_.immutable_path(parts.storage_index)};
    return response;
}

// ---------------------------------------------------------------------------------------------
// Directories

asio::awaitable<ServerResponse> GroveNode::post_uri(ServerRequest& request) {
    auto t = request.query("t");
    if (t == "mkdir") {
        co_return make_mutable_directory();
    }
    if (t == "mkdir-immutable") {
        co_return co_await make_immutable_directory(request);
    }
    throw NodeError(400, "Unknown t= value");
}

ServerResponse GroveNode::make_mutable_directory() {
    require_happy();
    auto capability = grid::make_mutable_capability(grid::MutableFormat::sdmf, random_bytes(grid::key_size),
                                                    random_bytes(grid::hash_size), grid::Directory::yes);
    store_.add_mutable_directory(capability.parts().storage_index, capability.parts().fingerprint);
    return created_or_existing(Outcome::created, capability);
}

asio::awaitable<ServerResponse> GroveNode::make_immutable_directory(ServerRequest& request) {
    auto body = co_await request.read_body(small_body_limit);
    auto children = ojson::parse(body, nullptr, false);
    if (children.is_discarded() || !children.is_object()) {
        throw NodeError(400, "The body must be a JSON object of children");
    }
    // Children sorted by name and reduced to what the node keeps, so that the same children
    // always serialise (and converge) the same way.
    std::map<std::string, ojson> sorted;
    for (auto& [name, child] : children.items()) {
        if (name.empty()) {
            throw NodeError(400, "A child name must not be empty");
        }
        if (!child.is_array() || child.size() != 2 || !child[0].is_string() || !child[1].is_object()) {
            throw NodeError(400, "Each child must be a pair [kind, object]");
        }
        auto kind = child[0].get<std::string>();
        if (kind != "filenode" && kind != "dirnode") {
            throw NodeError(400, "A child's kind must be filenode or dirnode");
        }
        const auto& object = child[1];
        ojson kept{{"ro_uri", nullptr}};
        for (const char* member : {"ro_uri", "rw_uri"}) {
            if (!object.contains(member) || object[member].is_null()) {
                continue;
            }
            if (!object[member].is_string()) {
                throw NodeError(400, "A child's capability must be a string");
            }
            auto capability = parse_capability(object[member].get<std::string>());
            if (!is_immutable_kind(capability.kind())) {
                throw NodeError(400, "The children of an immutable directory must be immutable");
            }
            if (node_kind(capability) != kind) {
                throw NodeError(400, "A child's kind does not match its capability");
            }
            kept["ro_uri"] = capability.danger_real_capability_string();
        }
        if (object.contains("metadata")) {
            if (!object["metadata"].is_object()) {
                throw NodeError(400, "A child's metadata must be an object");
            }
            kept["metadata"] = object["metadata"];
        }
        sorted.emplace(name, ojson::array({kind, std::move(kept)}));
    }
    ojson canonical = ojson::object();
    for (auto& [name, child] : sorted) {
        canonical[name] = std::move(child);
    }
    auto content = canonical.dump();
    if (content.size() <= literal_limit) {
        co_return created_or_existing(Outcome::existing, grid::make_lit_capability(content, grid::Directory::yes));
    }
    require_happy();
    auto digest = grid::sha256(content);
    auto params = grid::netstring(fmt::format("dir,{},{}", config_.shares_needed, config_.shares_total));
    auto key = grid::tagged_hash("cedar_grove_convergent_key_v1", convergence_secret_ + params + digest, 16);
    GroveStore::Immutable fields{grid::tagged_hash("cedar_grove_uri_extension_v1", key + digest),
                                 config_.shares_needed, config_.shares_total, content.size(), true};
    auto capability = grid::make_chk_capability(key, fields.uri_extension_hash, fields.needed_shares,
                                                fields.total_shares, fields.size, grid::Directory::yes);
    auto file = store_.new_temp_file();
    file->write(content);
    bool created = store_.add_immutable(capability.parts().storage_index, fields, *file);
    co_return created_or_existing(created ? Outcome::created : Outcome::existing, capability);
}

asio::awaitable<ServerResponse> GroveNode::get_capability(ServerRequest& request) {
    auto t = request.query("t");
    const auto& text = request.param("cap");
    if (!t) {
        co_return download_capability(text);
    }
    if (*t != "json") {
        throw NodeError(400, "Unknown t= value");
    }
    auto capability = parse_capability(text);
    if (!capability.is_directory()) {
        if (capability.kind() != CapabilityKind::chk && capability.kind() != CapabilityKind::lit) {
            throw NodeError(400, "This capability cannot be read");
        }
        if (capability.kind() == CapabilityKind::chk) {
            download_capability(text);  // refuses a file this node does not hold
        }
        auto description = describe_child(capability, ListingAccess::read_only);
        co_return ServerResponse::json(200, ojson::array({"filenode", std::move(description)}).dump());
    }
    co_return ServerResponse::json(200, ojson::array({"dirnode", describe_directory(text)}).dump());
}

nlohmann::ordered_json GroveNode::describe_directory(const std::string& text) {
    auto capability = parse_capability(text);
    const auto& parts = capability.parts();
    ojson info = describe_child(capability, ListingAccess::writable);
    ojson children = ojson::object();
    switch (capability.kind()) {
        case CapabilityKind::dir2:
        case CapabilityKind::dir2_ro:
        case CapabilityKind::dir2_mdmf:
        case CapabilityKind::dir2_mdmf_ro: {
            auto fingerprint = store_.mutable_fingerprint(parts.storage_index);
            if (!fingerprint || *fingerprint != parts.fingerprint) {
                throw NodeError(404, "No such directory");
            }
            auto access = capability.is_readonly() ? ListingAccess::read_only : ListingAccess::writable;
            // The store hands out each name once, in order, so entries are appended as they
            // come: inserting by name would search the ordered object once per entry, which
            // makes a large directory's listing quadratic.
            auto& members = children.get_ref<ojson::object_t&>();
            for (auto& entry : store_.entries(parts.storage_index)) {
                auto child = Capability::from_string(entry.child);
                auto object = describe_child(child, access);
                object["metadata"] = ojson::parse(entry.metadata);
                members.emplace_back(std::move(entry.name), ojson::array({node_kind(child), std::move(object)}));
            }
            break;
        }
        case CapabilityKind::dir2_chk:
        case CapabilityKind::dir2_lit: {
            std::string content;
            if (capability.kind() == CapabilityKind::dir2_lit) {
                // A literal directory without data is the empty directory.
                content = parts.data.empty() ? std::string("{}") : parts.data;
            } else {
                auto stored = store_.find_immutable(parts.storage_index);
                if (!stored || *stored != GroveStore::Immutable{parts.uri_extension_hash, parts.needed_shares,
                                                                 parts.total_shares, parts.size, true}) {
                    throw NodeError(404, "No such directory");
                }
                std::ifstream in(store_.immutable_path(parts.storage_index), std::ios::binary);
                content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            auto stored_children = ojson::parse(content, nullptr, false);
            if (!stored_children.is_object()) {
                throw NodeError(404, "No such directory");
            }
            for (auto& [name, child] : stored_children.items()) {
                ojson object;
                if (child[1]["ro_uri"].is_string()) {
                    object = describe_child(Capability::from_string(child[1]["ro_uri"].get<std::string>()),
                                            ListingAccess::read_only);
                } else {
                    object["ro_uri"] = nullptr;
                }
                if (child[1].contains("metadata")) {
                    object["metadata"] = child[1]["metadata"];
                }
                children[name] = ojson::array({child[0], std::move(object)});
            }
            break;
        }
        default:
            throw NodeError(400, "This capability cannot list a directory");
    }
    info["children"] = std::move(children);
    return info;
}

asio::awaitable<ServerResponse> GroveNode::link(ServerRequest& request) {
    if (request.query("t") != "uri") {
        throw NodeError(400, "Unknown t= value");
    }
    auto on_existing = parse_replace(request.query("replace"));
    auto directory = parse_capability(request.param("cap"));
    const auto& name = request.param("name");
    auto body = co_await request.read_body(64 * 1024);
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) {
        body.pop_back();
    }
    auto child = parse_capability(body);
    if (!directory.is_directory()) {
        throw NodeError(400, "This capability names a file, not a directory");
    }
    if (!directory.is_mutable_directory()) {
        throw NodeError(403, "This directory cannot be changed through this capability");
    }
    const auto& parts = directory.parts();
    auto fingerprint = store_.mutable_fingerprint(parts.storage_index);
    if (!fingerprint || *fingerprint != parts.fingerprint) {
        throw NodeError(404, "No such directory");
    }
    // An immutable object of this node that is not stored (a power loss took it before any
    // link made it durable) must not become reachable: its uploader has to store it again.
    if ((child.kind() == CapabilityKind::chk || child.kind() == CapabilityKind::dir2_chk) &&
        !store_.find_immutable(child.parts().storage_index)) {
        throw NodeError(409, "The linked object is not stored on this node; upload it again");
    }
    require_happy();
    switch (store_.link(parts.storage_index, name, child.danger_real_capability_string(), on_existing,
                        wall_clock_seconds())) {
        case GroveStore::LinkResult::refused_existing:
            throw NodeError(409, "There is already an entry of that name, and replace=false was given");
        case GroveStore::LinkResult::replaced:
            co_return ServerResponse::text(200, child.danger_real_capability_string());
        case GroveStore::LinkResult::created:
            break;
    }
    co_return ServerResponse::text(201, child.danger_real_capability_string());
}

}  // namespace cedar::grove
