// The configuration directory and its global database.
//
// A configuration directory holds everything one daemon needs:
//
//   README               what the directory is
//   global.sqlite        API endpoints, grove node directory, mailbox URL, features, folders
//   api_token            the API token (owner-only, 44 characters, no line end)
//   api_client_endpoint  "{client endpoint}\n", or "not running\n"
//   folder-{hash}/       one state directory per folder (see folder_config.h)
//
// `create_global_configuration` makes one (`init`, `migrate`); `load_global_configuration`
// opens one (every other command and the daemon). `GlobalConfigDatabase` reads and changes it;
// every database access is its own short transaction, and writes begin with
// "BEGIN IMMEDIATE TRANSACTION" so that the command-line tool and the daemon, which may open
// the same directory at once, are serialised by SQLite's lock (with its 5-second busy wait).
//
// Runs on the loop thread only (or in a command-line process without a loop).
#pragma once

#include "async/clock.h"
#include "config/database.h"
#include "config/token.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cedar::config {

// The WebSocket URL of the public Magic Wormhole mailbox server, used when none is given.
inline constexpr std::string_view DEFAULT_MAILBOX_URL = "ws://relay.magic-wormhole.io:4000/v1";

const Schema& global_schema();

struct ExperimentalFeature {
    std::string_view name;
    std::string_view description;
};

// Every experimental feature, in the order they are listed.
const std::vector<ExperimentalFeature>& experimental_features();
bool is_valid_experimental_feature(std::string_view name);
// "{name}:" then the description wrapped at 70 columns with 4 spaces of indent, per feature,
// joined with "\n"; no final line end.
std::string describe_experimental_features();

class CedarFolderConfig;
struct FolderSettings;

class GlobalConfigDatabase {
public:
    // `clock` dates what the folders' databases record (folder_config.h); the daemon's services
    // and this configuration read the same time. It must outlive this object and every folder
    // configuration it hands out.
    GlobalConfigDatabase(std::filesystem::path basedir, std::unique_ptr<Connection> database,
                         std::unique_ptr<ITokenProvider> token_provider,
                         const async::Clock& clock = async::real_clock());
    ~GlobalConfigDatabase();
    GlobalConfigDatabase(const GlobalConfigDatabase&) = delete;
    GlobalConfigDatabase& operator=(const GlobalConfigDatabase&) = delete;

    const std::filesystem::path& basedir() const { return basedir_; }
    Connection& database() { return *database_; }

    // The token as bytes (ASCII text); reading it re-creates a missing token file.
    std::string api_token();
    std::string rotate_api_token();

    std::string api_endpoint();
    // Throws std::invalid_argument (nothing stored) unless `endpoint` is a valid server string.
    void set_api_endpoint(std::string_view endpoint);

    std::optional<std::string> api_client_endpoint();
    // Validates a non-null value as a client string, stores it, then rewrites the
    // api_client_endpoint file.
    void set_api_client_endpoint(const std::optional<std::string>& endpoint);
    // Rewrites basedir/api_client_endpoint from the database: "{endpoint}\n" or "not running\n".
    void write_api_client_endpoint();

    std::filesystem::path grove_node_directory();
    // The content of "node.url" in the node directory, white space stripped, checked to be a
    // URL. Read afresh on every call; a missing file throws std::filesystem::filesystem_error.
    std::string grove_client_url();

    std::string wormhole_uri();
    void set_wormhole_uri(std::string_view uri);

    bool feature_enabled(std::string_view name);
    // Failures are std::invalid_argument: "Unknown feature '{name}'", "Feature '{name}' already
    // enabled", "Feature '{name}' not enabled". The database is unchanged on failure.
    void enable_feature(std::string_view name);
    void disable_feature(std::string_view name);

    // Folders (implemented in folder_registry.cpp).

    // Names in table order.
    std::vector<std::string> list_cedar_folders();
    // The live object for the name if one is held anywhere; else opened from its state
    // directory and cached (weakly). Throws NoSuchCedarFolder.
    std::shared_ptr<CedarFolderConfig> get_cedar_folder(const std::string& name);
    // Checks, then creates the state directory, the folder database and the global row; on any
    // failure after the checks, removes what it made. Not entered in the cache.
    std::shared_ptr<CedarFolderConfig> create_cedar_folder(const FolderSettings& settings);
    // Forgets the folder, then removes its stash and state directories. Returns the
    // directories that could not be removed, with the error text.
    std::vector<std::pair<std::filesystem::path, std::string>> remove_cedar_folder(const std::string& name);

private:
    std::optional<std::string> config_text(std::string_view column);

    std::filesystem::path basedir_;
    std::unique_ptr<Connection> database_;
    std::unique_ptr<ITokenProvider> token_provider_;
    const async::Clock& clock_;
    std::map<std::string, std::weak_ptr<CedarFolderConfig>, std::less<>> folder_cache_;
};

// Creates a configuration directory; see the top of this file. Endpoint strings are validated
// before anything is written; an existing `basedir` fails with "'{basedir}' already exists:
// {system error}". If a later step fails, the new directory is removed again.
std::unique_ptr<GlobalConfigDatabase> create_global_configuration(
    const std::filesystem::path& basedir, std::string_view api_endpoint,
    const std::filesystem::path& node_directory, const std::optional<std::string>& api_client_endpoint,
    const std::optional<std::string>& mailbox_url = std::nullopt, const async::Clock& clock = async::real_clock());

// Opens an existing configuration directory (upgrading its database). Throws
// std::runtime_error "'{basedir}/global.sqlite' doesn't exist." or DatabaseSchemaTooNew.
std::unique_ptr<GlobalConfigDatabase> load_global_configuration(const std::filesystem::path& basedir,
                                                                const async::Clock& clock = async::real_clock());

}  // namespace cedar::config
