#include "engine/personal_dmd_agreement.h"

#include "log/log.h"

#include <exception>
#include <optional>
#include <utility>

namespace cedar::engine {

namespace {

asio::awaitable<void> synchronise(config::CedarFolderConfig& config, const PersonalDirectory& directory,
                                  log::Action& action) {
    if (!directory.reader) {
        co_return;
    }
    auto listed = co_await directory.reader->files();
    auto recorded = config.get_all_snapshot_paths_and_caps();
    for (const auto& [relpath, capability] : recorded) {
        std::optional<grid::Capability> in_directory;
        if (auto found = listed.find(relpath); found != listed.end()) {
            in_directory = found->second.snapshot_cap;
        } else {
            action.message(relpath, {{"status", "no-entry"}});
        }
        if (in_directory != capability) {
            // A path recorded without a snapshot (a local change never uploaded) has nothing to
            // link.
            if (!capability) {
                continue;
            }
            action.message(relpath, {{"status", "updating"}});
            co_await directory.writer->update_snapshot(relpath, *capability);
        } else {
            action.message(relpath, {{"status", "good"}});
        }
    }
    if (recorded.empty()) {
        action.message("no-files");
    }
}

}  // namespace

asio::awaitable<void> maybe_update_personal_dmd_to_local(async::Clock& clock, config::CedarFolderConfig& config,
                                                         GetParticipants get_participants) {
    log::Action action("confirm-personal-dmd-state", {{"folder", config.name()}});
    std::optional<PersonalDirectory> directory;
    for (;;) {
        std::exception_ptr error;
        try {
            if (!directory) {
                directory = co_await get_participants();
            }
            co_await synchronise(config, *directory, action);
            co_return;
        } catch (...) {
            error = std::current_exception();
        }
        action.message("error", {{"e", log::error_text(error)}});
        co_await clock.sleep(personal_dmd_retry_seconds);
    }
}

}  // namespace cedar::engine
