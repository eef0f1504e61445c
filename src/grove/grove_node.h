// GroveNode: the node web API of cedar-grove, over a storage Backend (backend.h).
//
// Serves the welcome document, immutable uploads and downloads, immutable and mutable
// directories, entry linking and directory listings. Capabilities minted here follow the
// grid layer's grammar and derivations, so a read-only capability that a client derives on
// its own names the same directory here. Every refused request gets a 4xx status with a short
// text body and changes nothing.
//
// Extensions (advertised in the welcome document's "extensions", all off with
// Extensions::off, so that clients can be tested against a node without them):
//   "generation"            a mutable directory's listing carries `ETag: "g<N>"`, its
//                           generation; `If-None-Match` with the current one answers 304.
//   "changes-since"         `?t=json&changes-since=N` (N from a "g<N>" this node handed out)
//                           lists only the entries linked after generation N, and says so with
//                           the header `Changes-Since: N`; an N beyond the current generation
//                           gets the whole listing, without that header.
//   "link-many"             POST /uri/{dircap}?t=link-many {"entries": [{name, cap, replace}]}:
//                           every entry checked as a single link is, those that pass linked in
//                           one durable change, a result per entry.
//   "upload-many"           POST /uri?t=upload-many {"objects": [base64...]}: small objects
//                           stored as PUT /uri stores each, their capabilities in order.
//   "mkdir-immutable-many"  POST /uri?t=mkdir-immutable-many {"directories": [children...]}.
//   "long-poll"             GET /uri/{dircap}?t=json&wait=SECONDS with If-None-Match naming
//                           the current generation waits (at most 60 s) until the generation
//                           moves, then answers the listing (200), or 304 when SECONDS pass or
//                           too many listings wait already (grove/generation_waits.h).
//   "read-many"             POST /uri?t=read-many {"caps": [immutable file caps...]}: each
//                           small file's bytes, or its own refusal, in request order.
//   "list-many"             POST /uri?t=list-many {"caps": [immutable directory caps...]}:
//                           each directory's `?t=json` answer, or its own refusal.
//   Both answer 200 with the netstring of a JSON header {"results": [{"status": 200, "size":
//   N} | {"status": 4xx, "reason": text}, ...]} followed by the bodies of the items answered
//   200, concatenated in request order. Every item is checked as its single GET checks it;
//   an item larger than small_object_limit, or past 16 MiB of bodies, is answered 413 (read
//   it alone). At most `max_reads_per_request` caps; a malformed body is refused (400).
//
// With test controls enabled, the routes of NodeTestControls steer the node from tests.
#pragma once

#include "grid/capability.h"
#include "grid/grove_config.h"
#include "grove/backend.h"
#include "grove/generation_waits.h"
#include "grove/test_controls.h"
#include "grove/upload_pipeline.h"
#include "net/http_server.h"
#include "net/router.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace cedar::grove {

enum class TestControls : bool { off, on };
enum class Extensions : bool { off, on };

class GroveNode {
public:
    // The most items one read-many or list-many request may name.
    static constexpr std::size_t max_reads_per_request = 256;

    GroveNode(async::Executor ex, std::filesystem::path node_dir, grid::GroveConfig config, TestControls controls,
              Extensions extensions = Extensions::on);

    // The request handler to give to an HttpServer.
    net::Handler handler();
    // Finishes the store's work in progress; after the server has stopped.
    asio::awaitable<void> stop();

    // The simulated storage servers connected: all configured ones unless a test says otherwise.
    std::uint32_t connected_servers() const;

private:
    asio::awaitable<net::ServerResponse> handle(net::ServerRequest& request);

    asio::awaitable<net::ServerResponse> welcome(net::ServerRequest& request);
    asio::awaitable<net::ServerResponse> upload(net::ServerRequest& request);
    asio::awaitable<net::ServerResponse> post_uri(net::ServerRequest& request);
    asio::awaitable<net::ServerResponse> download(net::ServerRequest& request);
    asio::awaitable<net::ServerResponse> get_capability(net::ServerRequest& request);
    asio::awaitable<net::ServerResponse> post_directory(net::ServerRequest& request);
    asio::awaitable<net::ServerResponse> link(net::ServerRequest& request);
    asio::awaitable<net::ServerResponse> link_many(net::ServerRequest& request);
    asio::awaitable<net::ServerResponse> upload_many(net::ServerRequest& request);
    asio::awaitable<net::ServerResponse> make_immutable_directories(net::ServerRequest& request);
    enum class ReadKind { files, listings };
    asio::awaitable<net::ServerResponse> read_many(net::ServerRequest& request, ReadKind kind);
    // One item of a read-many or list-many request: 200 and its body, or its refusal and the
    // reason.
    struct ReadItem {
        unsigned status = 0;
        std::string body;
    };
    asio::awaitable<ReadItem> read_item(ReadKind kind, std::string text);

    asio::awaitable<net::ServerResponse> make_mutable_directory();
    asio::awaitable<net::ServerResponse> make_immutable_directory(net::ServerRequest& request);
    asio::awaitable<net::ServerResponse> download_capability(const grid::ParsedCapability& capability);
    // The content of the immutable file `capability` names, refused (NodeError) as a download
    // refuses it; with `largest`, a file larger than that is refused 413 before it is read.
    asio::awaitable<Backend::Content> file_content(const grid::ParsedCapability& capability,
                                                   std::optional<std::uint64_t> largest = std::nullopt);
    // The request's capability is parsed once and handed down in its parsed form.
    asio::awaitable<net::ServerResponse> list_directory(const net::ServerRequest& request,
                                                        const grid::ParsedCapability& capability);
    // An immutable directory's description with its children, as JSON text.
    asio::awaitable<std::string> describe_directory(const grid::ParsedCapability& capability);
    // Holds a listing with `wait=` until the directory changes or the time passes.
    asio::awaitable<void> wait_for_change(const net::ServerRequest& request, const grid::ParsedCapability& capability);

    // The mutable directory a write capability names, checked as every change checks it, and
    // the write enabler of that capability.
    struct Writable {
        DirectoryRef directory;
        std::string enabler;
    };
    asio::awaitable<Writable> writable_directory(const grid::ParsedCapability& directory);
    // The capability of immutable content: a literal one for tiny content, else the node's
    // convergent one. `kind` is "file" or "dir".
    struct Derived;
    Derived derive(std::string_view kind, std::string_view content_digest, std::uint64_t size);
    // Stores one immutable directory's children (a JSON object, as t=mkdir-immutable takes
    // it); throws NodeError for bad children.
    asio::awaitable<std::pair<grid::Capability, bool>> store_immutable_directory(const nlohmann::ordered_json& children);

    // Refuses (503) when fewer servers are connected than shares.happy asks for.
    asio::awaitable<void> require_happy();
    // The servers to report: the shared backend's, or the node's simulated ones.
    asio::awaitable<Backend::Servers> current_servers();

    async::Executor ex_;
    std::filesystem::path node_dir_;
    grid::GroveConfig config_;
    Extensions extensions_;
    std::unique_ptr<Backend> backend_;
    // Declared after the backend: jobs still queued go before the store they write into.
    UploadLanes lanes_;
    // Woken by the backend's change observer.
    GenerationWaits waits_;
    std::string convergence_secret_;
    net::Router router_;
    std::unique_ptr<NodeTestControls> test_controls_;  // null when test controls are off
};

// Creates a node directory: grove.cfg, a private convergence secret and an empty store (for
// the rados backend: after connecting to the cluster's pool once, leaving nothing behind when
// that fails). Fails if NODE_DIR exists and is not empty.
void create_node_directory(const std::filesystem::path& node_dir, const grid::GroveConfig& config);

}  // namespace cedar::grove
