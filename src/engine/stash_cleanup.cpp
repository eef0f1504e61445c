/*
 * Mark and sweep over the stash: one pass gathers the content paths that stored snapshots refer
 * to, the next deletes the regular files outside that set.
 */
#include "engine/stash_cleanup.h"

#include "log/log.h"

#include <exception>
#include <set>
#include <system_error>

namespace cedar::engine {

void remove_stale_stash_files(config::CedarFolderConfig& config) {
    try {
        const auto stash = config.stash_path();
        // The content of every stored local snapshot, the youngest of each path with its
        // stored ancestors.
        std::set<std::filesystem::path> in_use;
        for (const auto& relpath : config.get_all_localsnapshot_paths()) {
            std::vector<std::shared_ptr<snapshot::LocalSnapshot>> pending{config.get_local_snapshot(relpath)};
            while (!pending.empty()) {
                auto snapshot = std::move(pending.back());
                pending.pop_back();
                if (snapshot->content_path) {
                    in_use.insert(snapshot->content_path->lexically_normal());
                }
                // An ancestor shared by two branches is visited twice; the set absorbs the repeat.
                pending.insert(pending.end(), snapshot->parents_local.begin(), snapshot->parents_local.end());
            }
        }
        // The set is complete before the first removal, so an exception while collecting it
        // deletes nothing.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(stash, ec)) {
            // An entry whose type cannot be read counts as not regular and is kept.
            if (!entry.is_regular_file(ec) || in_use.count(entry.path().lexically_normal())) {
                continue;
            }
            std::filesystem::remove(entry.path(), ec);
            // A successful remove clears `ec`, so `removed` speaks for this file alone.
            log::message("cedar-folder:stash:remove-stale",
                         {{"path", entry.path().string()}, {"removed", !ec}});
        }
    } catch (...) {
        log::failure(std::current_exception(), {{"action", "cedar-folder:stash:remove-stale"}});
    }
}

}  // namespace cedar::engine
