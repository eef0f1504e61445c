/*
 * Builds a new daemon configuration from the folder list that an older Grove node kept in a YAML
 * file. The options struct checks the paths first; run_migrate then hands over to
 * cedar_folder_migrate, which creates the configuration, reads the old list through
 * read_legacy_folders and adds one folder per entry. Values from the YAML stay plain text, apart
 * from the interval, until capabilities are parsed as a folder is created. No daemon is contacted:
 * the work is done directly on the configuration database, which is returned so that the summary
 * can be read back from it.
 */
#include "cli/migrate.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cctype>

#include "cli/initialize.h"
#include "cli/subcommands.h"
#include "config/endpoints.h"
#include "config/folder_config.h"
#include "grid/capability.h"
#include "grid/grove_config.h"
#include "snapshot/author.h"

namespace cedar::cli {

namespace fs = std::filesystem;

namespace {

// yaml-cpp builds nothing but nodes, but a tag asking for an application object is refused
// rather than silently read as text.
void check_plain(const YAML::Node& node, const std::string& where) {
    const auto& tag = node.Tag();
    // yaml-cpp reports "?" for an untagged plain value and "!" for a quoted one, so neither means
    // that the file asked for a type. Standard tags such as !!int arrive in their long form,
    // "tag:yaml.org,2002:int", and pass by the prefix; a local tag such as !folder throws.
    if (!tag.empty() && tag != "?" && tag != "!" && !tag.starts_with("tag:yaml.org,2002:")) {
        throw std::runtime_error(fmt::format("{}: unsupported YAML tag '{}'", where, tag));
    }
    if (node.IsMap()) {
        // Keys can carry tags as well as values, so both are visited, and the recursion reaches
        // nested collections.
        for (const auto& member : node) {
            check_plain(member.first, where);
            check_plain(member.second, where);
        }
    } else if (node.IsSequence()) {
        for (const auto& item : node) {
            check_plain(item, where);
        }
    }
}

// Returns the scalar's text without converting it, so 60 and "60" in the file give the same
// result. A missing key, a null and a nested collection all end in the same error; indexing the
// const entry does not add the key.
std::string text_member(const YAML::Node& entry, const std::string& folder, const std::string& key) {
    auto value = entry[key];
    if (!value || !value.IsScalar()) {
        throw std::runtime_error(fmt::format("Folder '{}' in the old folder file has no '{}'", folder, key));
    }
    return value.Scalar();
}

// Reads the interval strictly as decimal digits, with blanks around them allowed. For the quoted
// text " 60 " begin is 1 and end is 2, so two characters are taken and the result is 60. Text of
// blanks alone gives no digits and is refused.
long long interval_member(const YAML::Node& entry, const std::string& folder) {
    auto text = text_member(entry, folder, "poll_interval");
    auto begin = text.find_first_not_of(" \t");
    auto end = text.find_last_not_of(" \t");
    std::string digits = begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
    // Eighteen digits is the longest length that fits a long long whatever the digits are, so
    // stoll below cannot overflow. Signs and decimal points fail the digit test: "-5" and "1.5"
    // are refused. The lambda takes unsigned char because isdigit is undefined for negative
    // values.
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
        throw std::runtime_error(fmt::format(
            "Folder '{}' in the old folder file has an invalid poll_interval '{}'", folder, text));
    }
    return std::stoll(digits);
}

// Checks everything that can be told without opening the old folder list, so that a mistyped path
// ends as a usage error before anything is created.
struct MigrateOptions : SubcommandOptions {
    std::string listen_endpoint;
    fs::path node_directory;
    std::string author;
    std::optional<std::string> client_endpoint;

    void post_options() override {
        auto listen = raw().get("listen-endpoint");
        if (!listen) {
            throw UsageError("--listen-endpoint / -l is required");
        }
        auto node = raw().get("node-directory");
        if (!node) {
            throw UsageError("--node-directory / -n is required");
        }
        auto author_name = raw().get("author");
        if (!author_name) {
            throw UsageError("--author / -a is required");
        }
        std::error_code ec;
        // symlink_status looks at the link itself, so even a symbolic link whose target is gone
        // counts as existing and stops the migration.
        if (fs::exists(fs::symlink_status(parent().config_path(), ec))) {
            throw UsageError(fmt::format("Directory '{}' already exists", parent().config_path().string()));
        }
        if (!fs::exists(fs::path(*node), ec)) {
            throw UsageError(fmt::format("--node-directory '{}' doesn't exist", *node));
        }
        // The node's own settings file serves as the sign that this is a node directory and not
        // just some existing path.
        if (!fs::exists(fs::path(*node) / grid::grove_config_file_name, ec)) {
            throw UsageError(
                fmt::format("'{}' doesn't look like a Grove node-directory (no grove.cfg)", *node));
        }
        listen_endpoint = *listen;
        node_directory = *node;
        author = *author_name;
        client_endpoint = raw().get("client-endpoint");
    }
};

asio::awaitable<void> run_migrate(MigrateOptions& options) {
    const auto& path = options.parent().config_path();
    auto config = cedar_folder_migrate(path, options.listen_endpoint, options.node_directory, options.author,
                                       options.client_endpoint);
    auto& out = options.out();
    out << "Created Cedar Folder daemon configuration in:\n     " << path.string() << "\n";
    out << "\nIt contains the following cedar-folders:\n";
    // The names and authors are read back from the new database, not from the old file, so the
    // summary shows what was stored.
    for (const auto& name : config->list_cedar_folders()) {
        out << "  " << name << ": author=" << config->get_cedar_folder(name)->author().name() << "\n";
    }
    // Nothing is awaited here, but this statement makes the function a coroutine, which its
    // awaitable return type needs in the absence of a returned value.
    co_return;
}

}  // namespace

// Collects the old entries in file order. One faulty entry throws and no partial list is returned,
// so a caller gets either every folder or an error that names the file or the folder.
std::vector<LegacyFolder> read_legacy_folders(const fs::path& folder_file) {
    YAML::Node document;
    // BadFile derives from YAML::Exception, so its handler has to come first; otherwise an
    // unreadable file would be reported as invalid YAML.
    try {
        document = YAML::LoadFile(folder_file.string());
    } catch (const YAML::BadFile&) {
        throw std::runtime_error(fmt::format("Cannot read '{}'", folder_file.string()));
    } catch (const YAML::Exception& e) {
        throw std::runtime_error(fmt::format("'{}' is not valid YAML: {}", folder_file.string(), e.what()));
    }
    check_plain(document, folder_file.string());
    // Indexing a scalar document would throw yaml-cpp's own error, so a document that is not a
    // mapping is replaced by a null node. An empty file or a list thus ends in the message below,
    // while an empty 'cedar-folders' mapping is accepted and gives an empty result.
    auto folders = document.IsMap() ? document["cedar-folders"] : YAML::Node();
    if (!folders || !folders.IsMap()) {
        throw std::runtime_error(fmt::format("'{}' has no 'cedar-folders' mapping", folder_file.string()));
    }
    std::vector<LegacyFolder> result;
    for (const auto& member : folders) {
        LegacyFolder folder;
        folder.name = member.first.Scalar();
        const auto& entry = member.second;
        if (!entry.IsMap()) {
            throw std::runtime_error(
                fmt::format("Folder '{}' in the old folder file is not a mapping", folder.name));
        }
        folder.directory = text_member(entry, folder.name, "directory");
        folder.collective_dircap = text_member(entry, folder.name, "collective_dircap");
        folder.upload_dircap = text_member(entry, folder.name, "upload_dircap");
        folder.poll_interval = interval_member(entry, folder.name);
        result.push_back(std::move(folder));
    }
    return result;
}

// The old list is looked up at a fixed place below the node directory. The nullopt is the mailbox
// URL, which the migration has no option for. Capability strings are parsed in the loop, so a
// malformed one shows up here and not in read_legacy_folders.
std::unique_ptr<config::GlobalConfigDatabase> cedar_folder_migrate(
    const fs::path& config_dir, const std::string& listen_endpoint, const fs::path& node_directory,
    const std::string& author_name, std::optional<std::string> client_endpoint) {
    auto config = cedar_folder_initialize(config_dir, listen_endpoint, node_directory,
                                          std::move(client_endpoint), std::nullopt);
    // The old file holds a single interval per folder, and it fills both of the last two settings.
    // The initialisers are positional, so their order must follow the members of FolderSettings.
    for (const auto& folder : read_legacy_folders(node_directory / "private" / "cedar_folders.yaml")) {
        // Every folder gets a signing key of its own, under the same author name.
        config->create_cedar_folder(config::FolderSettings{
            folder.name,
            folder.directory,
            snapshot::create_local_author(author_name),
            grid::Capability::from_string(folder.collective_dircap),
            grid::Capability::from_string(folder.upload_dircap),
            folder.poll_interval,
            folder.poll_interval,
        });
    }
    return config;
}

// None of these options has a default. post_options insists on the first three, while an absent
// client endpoint is passed on empty, for cedar_folder_initialize to derive.
SubcommandSpec migrate_subcommand() {
    return {
        "migrate",
        "Migrate a Cedar Folder from Grove 1.14.0 or earlier",
        "\n\nCreate a new cedar-folder daemon configuration in the --config path, using values from the "
        "--node-directory Grove node.",
        "",
        {
            {"listen-endpoint", 'l', "ENDPOINT",
             "The endpoint on which the daemon's HTTP API will listen (for example tcp:4321)", std::nullopt},
            {"node-directory", 'n', "DIRECTORY", "A local path which is a Grove node-directory",
             std::nullopt},
            {"author", 'A', "NAME", "The name for the author to use in each migrated cedar-folder",
             std::nullopt},
            {"client-endpoint", 'c', "ENDPOINT",
             "The endpoint by which command-line tools reach the HTTP API; needed only when it cannot be "
             "derived from the listen endpoint",
             std::nullopt},
        },
        std::nullopt,
        makes<MigrateOptions>(),
        runs(&run_migrate),
    };
}

}  // namespace cedar::cli
