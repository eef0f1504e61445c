/*
 * Creates a new daemon configuration from command-line options. InitOptions checks the required
 * options and that the target does not exist yet, run_init passes the fields on, and
 * cedar_folder_initialize fills in a client endpoint before the configuration is created.
 * Migration calls cedar_folder_initialize directly, so the checks in InitOptions do not apply on
 * that path.
 */
#include "cli/initialize.h"

#include <fmt/format.h>

#include "cli/subcommands.h"
#include "config/endpoints.h"

namespace cedar::cli {

namespace {

struct InitOptions : SubcommandOptions {
    std::string listen_endpoint;
    std::filesystem::path node_directory;
    std::optional<std::string> client_endpoint;
    std::optional<std::string> mailbox;

    void post_options() override {
        auto listen = raw().get("listen-endpoint");
        if (!listen) {
            throw UsageError("--listen-endpoint / -l is required");
        }
        auto node = raw().get("node-directory");
        if (!node) {
            throw UsageError("--node-directory / -n is required");
        }
        // symlink_status does not follow links, so a dangling symlink at the path also counts as
        // existing. The error_code overload keeps a failed lookup from throwing.
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(parent().config_path(), ec))) {
            throw UsageError(fmt::format("Directory '{}' already exists", parent().config_path().string()));
        }
        listen_endpoint = *listen;
        // Stored resolved against where `init` runs: the daemon and the other commands run from
        // any working directory, where a relative path would name some other directory.
        node_directory = std::filesystem::path(*node);
        // weakly_canonical accepts a path whose tail does not exist yet. Run in /home/u with no
        // symlinks involved, "../node" becomes /home/node; an absolute path is stored as given.
        if (node_directory.is_relative()) {
            node_directory = std::filesystem::weakly_canonical(std::filesystem::absolute(node_directory));
        }
        client_endpoint = raw().get("client-endpoint");
        mailbox = raw().get("mailbox");
    }
};

// Nothing is awaited; the co_return is what makes this function a coroutine, as its return type
// requires. The database handle returned by the call is released right away.
asio::awaitable<void> run_init(InitOptions& options) {
    const auto& path = options.parent().config_path();
    cedar_folder_initialize(path, options.listen_endpoint, options.node_directory, options.client_endpoint,
                            options.mailbox);
    options.out() << "Created Cedar Folder daemon configuration in:\n     " << path.string() << "\n";
    co_return;
}

}  // namespace

std::unique_ptr<config::GlobalConfigDatabase> cedar_folder_initialize(
    const std::filesystem::path& config_dir, const std::string& listen_endpoint,
    const std::filesystem::path& node_directory, std::optional<std::string> client_endpoint,
    const std::optional<std::string>& mailbox_url) {
    // An endpoint given by the caller wins. The parameter is taken by value so that a derived one
    // can be filled in here.
    if (!client_endpoint) {
        client_endpoint = config::server_endpoint_str_to_client(listen_endpoint);
    }
    return config::create_global_configuration(config_dir, listen_endpoint, node_directory, client_endpoint,
                                               mailbox_url);
}

// The mailbox has a default, so post_options gets a URL even without the flag. The required
// options have none, which is how their absence is detected.
SubcommandSpec init_subcommand() {
    return {
        "init",
        "Initialize a Cedar Folder daemon.",
        "",
        "Initialize a new cedar-folder daemon. A single daemon may run any number of cedar-folders (use "
        "\"cedar-folder add\" to create a new one.",
        {
            {"listen-endpoint", 'l', "ENDPOINT",
             "The endpoint on which the daemon's HTTP API will listen (for example tcp:4321)", std::nullopt},
            {"node-directory", 'n', "DIRECTORY", "The local path to our Grove client's directory",
             std::nullopt},
            {"client-endpoint", 'c', "ENDPOINT",
             "The endpoint by which command-line tools reach the HTTP API; needed only when it cannot be "
             "derived from the listen endpoint",
             std::nullopt},
            {"mailbox", 'm', "URL", "The URL upon which to contact the Magic Wormhole mailbox service",
             std::string(config::DEFAULT_MAILBOX_URL)},
        },
        std::nullopt,
        makes<InitOptions>(),
        runs(&run_init),
    };
}

}  // namespace cedar::cli
