// The machine's resolution of a conflict: the chosen version put in place, then one local
// snapshot that descends from our version and from every conflicting one, so that each
// participant takes it as the next version of its own.
#include "engine/cedar_file.h"

#include "async/settled.h"
#include "engine/cedar_file_factory.h"
#include "engine/conflict_files.h"
#include "fs/path_state.h"
#include "log/log.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace cedar::engine {

namespace {

using LocalPtr = std::shared_ptr<snapshot::LocalSnapshot>;

}  // namespace

void CedarFile::create_resolution_snapshot(const Event& event, Outcome& outcome) {
    async::Completion<LocalPtr> result(factory_.executor());
    spawn_step(make_resolution(event, result));
    outcome.snapshot = result;
}

asio::awaitable<void> CedarFile::make_resolution(Event event, async::Completion<LocalPtr> result) {
    const auto& parts = factory_.parts();
    const auto& resolution = *event.resolution;
    auto work = [&]() -> asio::awaitable<LocalPtr> {
        if (resolution.keep == KeepVersion::theirs) {
            const auto& theirs = resolution.theirs.value();
            // Replacing the local file is what was asked: the state seen now is what may go.
            auto prior = fs::get_pathinfo(path()).state;
            if (theirs.is_delete()) {
                co_await parts.filesystem.mark_delete(relpath_, prior);
            } else {
                auto staged =
                    co_await parts.filesystem.download_content_to_staging(relpath_, *theirs.content_cap, parts.grove_client);
                co_await parts.filesystem.mark_overwrite(relpath_, snapshot::modification_time(theirs), staged, prior);
            }
        }
        // Read now, not when the resolution was asked for: a newer version of a conflicting
        // participant recorded meanwhile is the one the resolution must descend from.
        auto conflicts = parts.config.list_conflicts_for(relpath_);
        std::vector<grid::Capability> merged;
        std::vector<std::string> names;
        for (const auto& conflict : conflicts) {
            merged.push_back(conflict.snapshot_cap);
            names.push_back(conflict.author_name);
        }
        auto made = co_await parts.snapshots.add_resolution(path(), std::move(merged)).wait();
        if (resolution.keep != KeepVersion::both) {
            for (const auto& left : remove_conflict_files(parts.config, relpath_, names)) {
                parts.status.error_occurred(fmt::format("Failed to remove conflict file '{}'", left));
            }
        }
        co_return made;
    };
    auto end = co_await async::settled(work());
    if (end.error) {
        // The conflict stays recorded (its rows go only with the stored resolution).
        log_failure("resolution_failed", end.error);
        result.set_exception(end.error);
        inject(Event{FileInput::snapshot_failed});
        co_return;
    }
    action_->message("conflict_resolved");
    result.set_value(*end.value);
    Event next{FileInput::snapshot_completed};
    next.local = std::move(*end.value);
    inject(std::move(next));
}

}  // namespace cedar::engine
