// GroveNode: the node web API of cedar-grove, over a GroveStore.
//
// Serves the welcome document, immutable uploads and downloads, immutable and mutable
// directories, entry linking and directory listings. Capabilities minted here follow the
// grid layer's grammar and derivations, so a read-only capability that a client derives on
// its own names the same directory here. Every refused request gets a 4xx status with a short
// text body and changes nothing.
//
// With test controls enabled, routes under "/test-controls/" change how many simulated
// storage servers are connected, inject failures or dropped connections into the next
// requests, add latency, and list the requests served so far.
#pragma once

#include "grove/grove_config.h"
#include "grove/store.h"
#include "net/http_server.h"
#include "net/router.h"

#include <nlohmann/json.hpp>

#include <deque>

namespace cedar::grove {

enum class TestControls : bool { off, on };

class GroveNode {
public:
    GroveNode(async::Executor ex, std::filesystem::path node_dir, GroveConfig config, TestControls controls);

    // The request handler to give to an HttpServer.
    net::Handler handler();

    std::uint32_t connected_servers() const { return connected_; }

private:
    struct Fault {
        std::optional<std::string> method;
        std::optional<std::string> path_prefix;
        unsigned status = 500;
        bool drop = false;
        std::uint64_t remaining = 1;
    };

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

    void add_test_controls();
    std::optional<net::ServerResponse> take_fault(const net::ServerRequest& request);

    async::Executor ex_;
    std::filesystem::path node_dir_;
    GroveConfig config_;
    TestControls controls_;
    GroveStore store_;
    std::string convergence_secret_;
    net::Router router_;

    std::uint32_t connected_;
    double latency_ = 0;
    std::deque<Fault> faults_;
    nlohmann::json request_log_ = nlohmann::json::array();
};

// Creates a node directory: grove.cfg, a private convergence secret and an empty store.
// Fails if NODE_DIR exists and is not empty.
void create_node_directory(const std::filesystem::path& node_dir, const GroveConfig& config);

}  // namespace cedar::grove
