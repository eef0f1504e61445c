// Creating and leaving folders: the root service's operations that change which folders the
// daemon has.
//
// A new folder on the grid is one metadata object ({"version": 1}), a collective directory
// listing "@metadata" and one read-only personal directory per participant, and our own
// personal directory holding "@metadata" too. The writes go one after another through the
// grove client; a failure stops the creation and leaves what was made on the grid (nothing
// refers to it).
#include "daemon/cedar_folder_service.h"

#include "config/errors.h"
#include "config/folder_config.h"
#include "log/log.h"
#include "snapshot/author.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace cedar::daemon {

asio::awaitable<void> CedarFolderService::create_folder(std::string name, std::string author_name,
                                                        std::filesystem::path local_dir, std::int64_t poll_interval,
                                                        std::optional<std::int64_t> scan_interval) {
    auto names = config_.list_cedar_folders();
    if (std::find(names.begin(), names.end(), name) != names.end()) {
        throw config::APIError(409, fmt::format("Already have a cedar-folder named '{}'", name));
    }
    if (scan_interval && *scan_interval <= 0) {
        throw config::APIError(400, "scan_interval must be positive integer or null");
    }
    auto author = snapshot::create_local_author(author_name);

    std::string metadata_text = R"({"version": 1})";
    const std::string metadata_name = "@metadata";
    auto metadata = co_await grove_client_->create_immutable(metadata_text);
    auto collective = co_await grove_client_->create_mutable_directory();
    co_await grove_client_->add_entry_to_mutable_directory(collective, metadata_name, metadata, grid::Replace::no);
    auto personal = co_await grove_client_->create_mutable_directory();
    co_await grove_client_->add_entry_to_mutable_directory(personal, metadata_name, metadata, grid::Replace::no);
    co_await grove_client_->add_entry_to_mutable_directory(collective, author_name, personal.to_readonly(),
                                                           grid::Replace::no);

    config_.create_cedar_folder(
        config::FolderSettings{name, local_dir, author, collective, personal, poll_interval, scan_interval});
    co_await add_service_for_folder(name);
    status_->folder_added(name);
}

asio::awaitable<void> CedarFolderService::leave_folder(std::string name, bool really_delete_write_capability) {
    log::Fields fields{{"name", name}, {"really_delete_write_capability", really_delete_write_capability}};
    co_await log::log_coroutine("service:leave-folder", std::move(fields),
                                leave_folder_steps(std::move(name), really_delete_write_capability));
}

asio::awaitable<void> CedarFolderService::leave_folder_steps(std::string name, bool really_delete_write_capability) {
    auto folder = get_folder_service(name);
    if (folder->config().is_admin() && !really_delete_write_capability) {
        throw config::APIError(409, fmt::format("cedar folder '{}' holds a write capability, not deleting.", name));
    }
    // Out of the list before waiting for the stop, so that a second leave of the same folder
    // meanwhile finds nothing to leave.
    folders_.erase(std::find(folders_.begin(), folders_.end(), folder));
    co_await invites_->forget_folder(name);
    co_await children_->remove_service(folder);
    co_await folder->stop();
    status_->folder_gone(name);

    auto failures = config_.remove_cedar_folder(name);
    if (!failures.empty()) {
        nlohmann::ordered_json details = nlohmann::ordered_json::object();
        for (const auto& [path, error] : failures) {
            details[path.string()] = error;
        }
        throw config::APIError(500, "Problems while removing state directories:", {{"details", details}});
    }
}

}  // namespace cedar::daemon
