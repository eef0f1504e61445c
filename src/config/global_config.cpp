/*
 * Keeps a daemon's settings in a small SQLite database inside its configuration directory, with a
 * few text files beside it, and reads and changes them through GlobalConfigDatabase. Single
 * settings live in the one row of the config table: getters go through config_text, and setters
 * update that row in an immediate transaction. Feature switches have a table of their own, checked
 * against a fixed list in this code before they change. The two free functions at the end build
 * the object: one makes a new directory and inserts the config row that the rest depends on, the
 * other opens an existing directory.
 */
#include "config/global_config.h"

#include "config/endpoints.h"
#include "config/helpers.h"
#include "fs/files.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace cedar::config {

namespace {

using std::filesystem::perms;

// Mode 0644. The directory around these files is created with owner_all (0700), so other users
// reach them only if that is widened.
constexpr perms public_file = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;

// The name is also the key stored in the features table, so renaming it would leave rows already
// stored under the old name unmatched.
const ExperimentalFeature invites_feature{
    "invites",
    "Use Magic Wormhole to pair other devices with a Cedar Folder. This enables the 'invite' and 'join' "
    "subcommands. Using either of them contacts an outside Magic Wormhole mailbox server (by default "
    "relay.magic-wormhole.io) to exchange the invite.",
};

// Wraps `text` into lines of at most `width` characters, each starting with `indent`. Line
// breaks count as spaces; words longer than a line are broken.
std::vector<std::string> wrap(std::string_view text, std::size_t width, std::string_view indent) {
    // Splitting first drops empty words, so runs of spaces collapse to one and blank text yields
    // no lines.
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));

    std::vector<std::string> lines;
    std::string line;
    // `width` must be larger than the indent: the subtraction is unsigned, and with a room of 0
    // the splitting loop below would never shorten a word. For width 70 and a 4-space indent, room
    // is 66.
    const std::size_t room = width - indent.size();
    for (std::string_view w : words) {
        if (!line.empty() && line.size() + 1 + w.size() <= room) {
            line += ' ';
            line += w;
            continue;
        }
        if (!line.empty()) {
            // Fill what is left of the line with the start of a word too long for any line.
            if (w.size() > room && line.size() + 2 <= room) {
                // One column goes to the joining space. With room 66 and a line of 10 characters,
                // take is 55 and the line ends at exactly 66. The condition above guarantees take
                // is at least 1, and the word, being longer than room, always has something left
                // over.
                auto take = room - line.size() - 1;
                line += ' ';
                line += w.substr(0, take);
                w.remove_prefix(take);
            }
            lines.push_back(std::move(line));
            line.clear();
        }
        // Cuts full lines off until the rest fits; a 140-character word at room 66 gives two full
        // lines and leaves 8 characters to start the next line, which later words can join.
        while (w.size() > room) {
            lines.emplace_back(w.substr(0, room));
            w.remove_prefix(room);
        }
        line = std::string(w);
    }
    if (!line.empty()) lines.push_back(std::move(line));
    for (auto& l : lines) l.insert(0, indent);
    return lines;
}

std::string readme_text(const std::filesystem::path& basedir) {
    return fmt::format(
        "This is a Cedar Folder daemon configuration\n\nTo find out more you can run a command like:\n\n"
        "    cedar-folder --config {} --help\n\n",
        basedir.string());
}

}  // namespace

// The steps build on each other: the third alters the config table made by the first, so their
// order matters. In a new database that table is still empty when the third step's UPDATE runs, so
// the default mailbox URL reaches only rows that existed before the upgrade.
const Schema& global_schema() {
    static const Schema schema({
        SchemaUpgrade{{
            "CREATE TABLE cedar_folders (name TEXT PRIMARY KEY, location TEXT)",
            "CREATE TABLE config (api_endpoint TEXT, grove_node_directory TEXT, api_client_endpoint TEXT)",
        }},
        SchemaUpgrade{{
            "CREATE TABLE features (name TEXT, enabled BOOL)",
        }},
        SchemaUpgrade{{
            "ALTER TABLE config ADD COLUMN wormhole_uri TEXT",
            fmt::format("UPDATE config SET wormhole_uri = '{}'", DEFAULT_MAILBOX_URL),
        }},
    });
    return schema;
}

const std::vector<ExperimentalFeature>& experimental_features() {
    static const std::vector<ExperimentalFeature> features{invites_feature};
    return features;
}

bool is_valid_experimental_feature(std::string_view name) {
    for (const auto& feature : experimental_features()) {
        if (feature.name == name) return true;
    }
    return false;
}

std::string describe_experimental_features() {
    std::string out;
    for (const auto& feature : experimental_features()) {
        if (!out.empty()) out += '\n';
        out += fmt::format("{}:", feature.name);
        for (const auto& line : wrap(feature.description, 70, "    ")) {
            out += '\n';
            out += line;
        }
    }
    return out;
}

GlobalConfigDatabase::GlobalConfigDatabase(std::filesystem::path basedir, std::unique_ptr<Connection> database,
                                           std::unique_ptr<ITokenProvider> token_provider, const async::Clock& clock)
    : basedir_(std::move(basedir)),
      database_(std::move(database)),
      token_provider_(std::move(token_provider)),
      clock_(clock) {}

GlobalConfigDatabase::~GlobalConfigDatabase() = default;

std::string GlobalConfigDatabase::api_token() { return token_provider_->get(); }

std::string GlobalConfigDatabase::rotate_api_token() { return token_provider_->rotate(); }

// Returns nullopt for a column that is NULL, which is different from a missing row: that throws,
// since create_global_configuration always inserts one.
std::optional<std::string> GlobalConfigDatabase::config_text(std::string_view column) {
    // `column` is always one of our own column names, never outside input.
    auto statement = database_->prepare(fmt::format("SELECT {} FROM config", column));
    if (!statement.step()) throw std::runtime_error("The configuration database has no config row");
    return statement.optional_text(0);
}

std::string GlobalConfigDatabase::api_endpoint() { return config_text("api_endpoint").value_or(""); }

void GlobalConfigDatabase::set_api_endpoint(std::string_view endpoint) {
    validate_server_endpoint(endpoint);
    // There is no WHERE clause because the table holds a single row; validation comes first, so a
    // rejected endpoint never opens a transaction.
    database_->immediate_transaction([&](Cursor& c) { c.execute("UPDATE config SET api_endpoint=?", endpoint); });
}

std::optional<std::string> GlobalConfigDatabase::api_client_endpoint() { return config_text("api_client_endpoint"); }

void GlobalConfigDatabase::set_api_client_endpoint(const std::optional<std::string>& endpoint) {
    if (endpoint) validate_client_endpoint(*endpoint);
    database_->immediate_transaction(
        [&](Cursor& c) { c.execute("UPDATE config SET api_client_endpoint=?", endpoint); });
    // Must follow the transaction, because the file's content is read back from the database.
    write_api_client_endpoint();
}

void GlobalConfigDatabase::write_api_client_endpoint() {
    auto endpoint = api_client_endpoint();
    fs::write_file_atomically(basedir_ / "api_client_endpoint", endpoint ? *endpoint + "\n" : "not running\n",
                              public_file);
}

std::filesystem::path GlobalConfigDatabase::grove_node_directory() {
    return config_text("grove_node_directory").value_or("");
}

std::string GlobalConfigDatabase::grove_client_url() {
    // Trimming comes before parsing because a trailing line end is not valid in a URL. The parser
    // wants a scheme and accepts no fragment, and the trimmed text itself is returned, not a
    // normalised form.
    auto text = boost::algorithm::trim_copy(fs::read_file(grove_node_directory() / "node.url"));
    if (auto parsed = boost::urls::parse_absolute_uri(text); !parsed) {
        throw std::invalid_argument(fmt::format("node.url does not hold a URL: {}", parsed.error().message()));
    }
    return text;
}

std::string GlobalConfigDatabase::wormhole_uri() { return config_text("wormhole_uri").value_or(""); }

void GlobalConfigDatabase::set_wormhole_uri(std::string_view uri) {
    database_->immediate_transaction([&](Cursor& c) { c.execute("UPDATE config SET wormhole_uri=?", uri); });
}

// A feature without a row counts as disabled, and so does an unknown name, which is not rejected
// here. The features table has no unique constraint on name, so this and the two methods below all
// settle on the row with the lowest rowid.
bool GlobalConfigDatabase::feature_enabled(std::string_view name) {
    auto statement = database_->prepare("SELECT enabled FROM features WHERE name=? ORDER BY rowid LIMIT 1");
    statement.bind(1, name);
    return statement.step() && statement.int64(0) != 0;
}

void GlobalConfigDatabase::enable_feature(std::string_view name) {
    if (!is_valid_experimental_feature(name)) throw std::invalid_argument(fmt::format("Unknown feature '{}'", name));
    // Reading and writing share one immediate transaction, so another process cannot switch the
    // feature between the check and the change. A missing row is inserted as 1, a row holding 0 is
    // updated, and any other value throws before anything is written.
    database_->immediate_transaction([&](Cursor& c) {
        auto statement = c.prepare("SELECT rowid, enabled FROM features WHERE name=? ORDER BY rowid LIMIT 1");
        statement.bind(1, name);
        if (!statement.step()) {
            c.execute("INSERT INTO features (name, enabled) VALUES (?, 1)", name);
            return;
        }
        if (statement.int64(1) != 0) {
            throw std::invalid_argument(fmt::format("Feature '{}' already enabled", name));
        }
        c.execute("UPDATE features SET enabled=1 WHERE rowid=?", statement.int64(0));
    });
}

void GlobalConfigDatabase::disable_feature(std::string_view name) {
    if (!is_valid_experimental_feature(name)) throw std::invalid_argument(fmt::format("Unknown feature '{}'", name));
    database_->immediate_transaction([&](Cursor& c) {
        auto statement = c.prepare("SELECT rowid, enabled FROM features WHERE name=? ORDER BY rowid LIMIT 1");
        statement.bind(1, name);
        // A feature never enabled has no row and is treated like one holding 0, so disabling never
        // inserts a row.
        if (!statement.step() || statement.int64(1) == 0) {
            throw std::invalid_argument(fmt::format("Feature '{}' not enabled", name));
        }
        c.execute("UPDATE features SET enabled=0 WHERE rowid=?", statement.int64(0));
    });
}

std::unique_ptr<GlobalConfigDatabase> create_global_configuration(
    const std::filesystem::path& basedir, std::string_view api_endpoint,
    const std::filesystem::path& node_directory, const std::optional<std::string>& api_client_endpoint,
    const std::optional<std::string>& mailbox_url, const async::Clock& clock) {
    validate_server_endpoint(api_endpoint);
    if (api_client_endpoint) validate_client_endpoint(*api_client_endpoint);

    // Creating the directory has its own try block, apart from the one below: if an existing
    // directory failed there, the cleanup would delete a configuration that this call did not
    // make.
    try {
        // Owner-only: it holds the API token and every folder's state (write capabilities and
        // signing keys).
        make_new_directory(basedir, perms::owner_all);
    } catch (const std::filesystem::filesystem_error& e) {
        throw std::runtime_error(fmt::format("'{}' already exists: {}", basedir.string(), e.code().message()));
    }
    // A half-made directory would block a second attempt ("already exists") while being unusable,
    // so a failure from here on removes it again.
    try {
        fs::write_file_atomically(basedir / "README", readme_text(basedir), public_file);
        auto database = open_upgraded(SQLite3DatabaseLocation{basedir / "global.sqlite"}, global_schema());
        // Inserts the only config row; without it config_text throws and the setters' UPDATE
        // statements change nothing. The mailbox default is supplied here because the schema's own
        // UPDATE ran while the table was empty. An absent client endpoint is stored as NULL.
        database->immediate_transaction([&](Cursor& c) {
            c.execute(
                "INSERT INTO config (api_endpoint, grove_node_directory, api_client_endpoint, wormhole_uri) "
                "VALUES (?, ?, ?, ?)",
                api_endpoint, node_directory.string(), api_client_endpoint,
                mailbox_url.value_or(std::string(DEFAULT_MAILBOX_URL)));
        });
        auto config = std::make_unique<GlobalConfigDatabase>(
            basedir, std::move(database), std::make_unique<FilesystemTokenProvider>(basedir / "api_token"), clock);
        config->rotate_api_token();
        return config;
    } catch (...) {
        // The database object made in the try block is already destroyed here, so its file is
        // closed before removal. Taking an error code keeps a failed cleanup from replacing the
        // original exception, which is rethrown.
        std::error_code ignored;
        std::filesystem::remove_all(basedir, ignored);
        throw;
    }
}

std::unique_ptr<GlobalConfigDatabase> load_global_configuration(const std::filesystem::path& basedir,
                                                                const async::Clock& clock) {
    auto path = basedir / "global.sqlite";
    // Checked first because the same open call creates the database for a new configuration;
    // without this, a mistyped path could yield an empty database with no config row.
    if (!std::filesystem::exists(path)) {
        throw std::runtime_error(fmt::format("'{}' doesn't exist.", path.string()));
    }
    auto database = open_upgraded(SQLite3DatabaseLocation{path}, global_schema());
    return std::make_unique<GlobalConfigDatabase>(basedir, std::move(database),
                                                  std::make_unique<FilesystemTokenProvider>(basedir / "api_token"), clock);
}

}  // namespace cedar::config
