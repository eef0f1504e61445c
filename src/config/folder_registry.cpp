// The folder operations of GlobalConfigDatabase: list, find, create and remove folders.

#include "config/folder_config.h"
#include "config/global_config.h"
#include "config/helpers.h"
#include "fs/directory_identity.h"

#include <sys/stat.h>

namespace cedar::config {

namespace {

using std::filesystem::perms;

void check_folder_settings(Connection& database, const std::filesystem::path& basedir,
                           const FolderSettings& settings) {
    valid_cedar_folder_name(settings.name);
    if (settings.poll_interval <= 0) {
        throw APIError(400, fmt::format("Poll interval must be a positive integer (not '{}').", settings.poll_interval));
    }
    if (settings.scan_interval && *settings.scan_interval <= 0) {
        throw APIError(400, fmt::format("Scan interval must be a positive integer or null (not '{}').",
                                        *settings.scan_interval));
    }
    auto statement = database.prepare("SELECT 1 FROM cedar_folders WHERE name=?");
    statement.bind(1, settings.name);
    if (statement.step()) {
        throw APIError(409, fmt::format("Already have a cedar-folder named '{}'", settings.name));
    }
    std::error_code ec;
    if (!std::filesystem::exists(settings.cedar_path, ec)) {
        throw APIError(400, fmt::format("'{}' does not exist", settings.cedar_path.string()));
    }
    auto state_directory = basedir / state_directory_name(settings.name);
    if (std::filesystem::exists(std::filesystem::symlink_status(state_directory, ec))) {
        throw APIError(500,
                       fmt::format("cedar-folder state directory '{}' already exists", state_directory.string()));
    }
}

// Removes a directory tree, reporting a tree that is not there as a failure too: someone
// deleted what we were about to remove, which the caller reports.
std::optional<std::string> remove_tree(const std::filesystem::path& path) {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::filesystem::filesystem_error("cannot remove", path, ec).what();
    }
    std::filesystem::remove_all(path, ec);
    if (ec) return std::filesystem::filesystem_error("cannot remove", path, ec).what();
    return std::nullopt;
}

}  // namespace

std::vector<std::string> GlobalConfigDatabase::list_cedar_folders() {
    std::vector<std::string> names;
    auto statement = database_->prepare("SELECT name FROM cedar_folders ORDER BY rowid");
    while (statement.step()) names.push_back(statement.text(0));
    return names;
}

std::shared_ptr<CedarFolderConfig> GlobalConfigDatabase::get_cedar_folder(const std::string& name) {
    if (auto it = folder_cache_.find(name); it != folder_cache_.end()) {
        if (auto live = it->second.lock()) return live;
        folder_cache_.erase(it);
    }
    auto statement = database_->prepare("SELECT location FROM cedar_folders WHERE name=?");
    statement.bind(1, name);
    if (!statement.step()) throw NoSuchCedarFolder(name);
    std::filesystem::path location = statement.text(0);
    auto connection = open_folder_database(SQLite3DatabaseLocation{location / "state.sqlite"});
    auto folder = std::make_shared<CedarFolderConfig>(name, std::move(connection), clock_);
    folder_cache_[name] = folder;
    return folder;
}

std::shared_ptr<CedarFolderConfig> GlobalConfigDatabase::create_cedar_folder(const FolderSettings& settings) {
    check_folder_settings(*database_, basedir_, settings);
    auto state_directory = basedir_ / state_directory_name(settings.name);
    auto stash_directory = state_directory / "stash";
    // The folder database holds the author's signing key: the state directory is for its owner
    // only, and so is the stash of not-yet-uploaded content.
    return atomic_makedirs(
        state_directory,
        [&] {
            return atomic_makedirs(
                stash_directory,
                [&] {
                    auto folder = CedarFolderConfig::initialize(
                        settings.name, SQLite3DatabaseLocation{state_directory / "state.sqlite"}, settings.author,
                        stash_directory, settings.collective_dircap, settings.upload_dircap, settings.cedar_path,
                        settings.poll_interval, settings.scan_interval, clock_);
                    // Which directory the folder is: a directory found at its path later that is
                    // not this one pauses the folder rather than counting as emptied.
                    if (auto identity = fs::directory_identity(settings.cedar_path)) {
                        folder->set_root_identity(*identity);
                    }
                    database_->immediate_transaction([&](Cursor& c) {
                        c.execute("INSERT INTO cedar_folders (name, location) VALUES (?, ?)", settings.name,
                                  state_directory.string());
                    });
                    return folder;
                },
                perms::owner_all);
        },
        perms::owner_all);
}

std::vector<std::pair<std::filesystem::path, std::string>> GlobalConfigDatabase::remove_cedar_folder(
    const std::string& name) {
    auto folder = get_cedar_folder(name);
    auto stash = folder->stash_path();
    folder->close();

    std::optional<std::filesystem::path> location;
    database_->immediate_transaction([&](Cursor& c) {
        auto statement = c.prepare("SELECT location FROM cedar_folders WHERE name=?");
        statement.bind(1, name);
        if (!statement.step()) throw std::runtime_error(fmt::format("No cedar-folder named '{}'", name));
        location = statement.text(0);
        c.execute("DELETE FROM cedar_folders WHERE name=?", name);
    });
    folder_cache_.erase(name);

    // The folder is forgotten before any file is touched, so a half-removed state directory is
    // never found again by name.
    std::vector<std::pair<std::filesystem::path, std::string>> failures;
    for (const auto& path : {stash, *location}) {
        if (auto error = remove_tree(path)) failures.emplace_back(path, *error);
    }
    return failures;
}

}  // namespace cedar::config
