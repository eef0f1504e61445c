// `cedar-folder show-config`: the configuration as one JSON object.
#include "cli/subcommands.h"
#include "config/folder_config.h"
#include "config/global_config.h"
#include "grid/base32.h"
#include "text/json_text.h"

namespace cedar::cli {

namespace {

// Prints the global configuration as one indented JSON object, without a request to the daemon.
// The top-level values come from the database object that the parent options hold; folders_json
// then opens each folder's own configuration and nests its entry under the folder's name.
struct ShowConfigOptions : SubcommandOptions {};

nlohmann::ordered_json folders_json(config::GlobalConfigDatabase& config);

asio::awaitable<void> run_show_config(ShowConfigOptions& options) {
    auto& config = options.parent().config();
    nlohmann::ordered_json dump = nlohmann::ordered_json::object();
    dump["grove_node_directory"] = config.grove_node_directory().string();
    dump["api_endpoint"] = config.api_endpoint();
    auto client_endpoint = config.api_client_endpoint();
    // The key is written even without a client endpoint, with null as its value, so the output has
    // the same top-level keys either way.
    dump["api_client_endpoint"] = client_endpoint ? nlohmann::ordered_json(*client_endpoint) : nullptr;
    dump["api_token"] = config.api_token();
    dump["wormhole_uri"] = config.wormhole_uri();
    dump["cedar_folders"] = folders_json(config);
    options.out() << text::json_text_indented(dump) << "\n";
    // Nothing above waits; co_return makes this the coroutine that runs() takes.
    co_return;
}

// ordered_json keeps insertion order, so the folders appear as list_cedar_folders returns them.
// Starting from object() makes a configuration without folders print {} and not null.
nlohmann::ordered_json folders_json(config::GlobalConfigDatabase& config) {
    nlohmann::ordered_json folders = nlohmann::ordered_json::object();
    for (const auto& name : config.list_cedar_folders()) {
        auto folder = config.get_cedar_folder(name);
        auto author = folder->author();
        // Only the public verify key is shown, although the member's name says otherwise:
        // the signing key stays in the folder database.
        folders[name] = {
            {"name", name},
            {"author_name", author.name()},
            {"author_private_key", grid::base32_encode_padded_upper(author.verify_key().bytes())},
            {"stash_path", folder->stash_path().string()},
        };
    }
    return folders;
}

}  // namespace

SubcommandSpec show_config_subcommand() {
    return {
        "show-config",
        "Dump configuration as JSON",
        "",
        "Dump cedar-folder configuration as JSON",
        {},
        std::nullopt,
        makes<ShowConfigOptions>(),
        runs(&run_show_config),
    };
}

}  // namespace cedar::cli
