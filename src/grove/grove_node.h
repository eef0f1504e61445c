// GroveNode: the node web API of cedar-grove, over a GroveStore.
//
// Serves the welcome document, immutable uploads and downloads, immutable and mutable
// directories, entry linking and directory listings. Capabilities minted here follow the
// grid layer's grammar and derivations, so a read-only capability that a client derives on
// its own names the same directory here. Every refused request gets a 4xx status with a short
// text body and changes nothing.
//
// With test controls enabled, the routes of NodeTestControls steer the node from tests.
#pragma once

#include "grid/grove_config.h"
#include "grove/store.h"
#include "grove/test_controls.h"
#include "net/http_server.h"
#include "net/router.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace cedar::grove {

enum class TestControls : bool { off, on };

class GroveNode {
public:
    GroveNode(async::Executor ex, std::filesystem::path node_dir, grid::GroveConfig config,
              TestControls controls);

    // The request handler to give to an HttpServer.
    net::Handler handler();

    // The simulated storage servers connected: all configured ones unless a test says otherwise.
    std::uint32_t connected_servers() const;

private:
    asio::awaitable<net::ServerResponse> handle(net::ServerRequest& request);

    asio::awaitable<net::ServerResponse> welcome(net::ServerRequest& request);
    asio::awaitable<net::ServerResponse> upload(net::ServerRequest& request);
    asio::awaitable<net::ServerResponse> post_uri(net::ServerRequest& request);
    asio::awaitable<net::ServerResponse> download(net::ServerRequest& request);
    asio::awaitable<net::ServerResponse> get_capability(net::ServerRequest& request);
    asio::awaitable<net::ServerResponse> link(net::ServerRequest& request);

    net::ServerResponse make_mutable_directory();
    asio::awaitable<net::ServerResponse> make_immutable_directory(net::ServerRequest& request);
    net::ServerResponse download_capability(const std::string& text);
    nlohmann::ordered_json describe_directory(const std::string& text);

    void require_happy() const;

    async::Executor ex_;
    std::filesystem::path node_dir_;
    grid::GroveConfig config_;
    GroveStore store_;
    std::string convergence_secret_;
    net::Router router_;
    std::unique_ptr<NodeTestControls> test_controls_;  // null when test controls are off
};

// Creates a node directory: grove.cfg, a private convergence secret and an empty store.
// Fails if NODE_DIR exists and is not empty.
void create_node_directory(const std::filesystem::path& node_dir, const grid::GroveConfig& config);

}  // namespace cedar::grove
