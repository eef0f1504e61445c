/*
 * Brings the personal directory into line with the folder database by running one pass again and
 * again until it ends without throwing. The pass, synchronise, compares the listing with the
 * recorded capabilities, links those that differ, and hands a path to publish_lost_snapshot when
 * the node no longer has its snapshot. No progress is kept between passes: a retry lists afresh,
 * and paths linked earlier then simply compare equal.
 */
#include "engine/personal_dmd_agreement.h"

#include "config/errors.h"
#include "grid/grove_client.h"
#include "log/log.h"

#include <exception>
#include <optional>
#include <utility>

namespace cedar::engine {

namespace {

// Links `relpath`'s youngest stored local snapshot after the node lost the one recorded.
asio::awaitable<void> publish_lost_snapshot(config::CedarFolderConfig& config, const PersonalDirectory& directory,
                                            const PublishAgain& publish_again, const std::string& relpath,
                                            log::Action& action) {
    auto stored = config.find_local_snapshot(relpath);
    if (!stored) {
        // Nothing of ours to publish: the directory keeps what it lists.
        action.message(relpath, {{"status", "not-stored"}});
        co_return;
    }
    action.message(relpath, {{"status", "publishing-again"}});
    // The stored snapshots are offered to the file's machine once the folder starts, with the
    // local parents the store gave them; publishing takes the published ones out.
    struct RestoreLinks {
        snapshot::LocalLinks links;
        // The destructor runs on each way out of the coroutine, also when publishing throws, so a
        // retry finds the local parents as they were captured.
        ~RestoreLinks() { snapshot::restore_local_links(links); }
    } restore{snapshot::capture_local_links(stored)};
    // Not guarded by the try below: a failure to publish leaves this function and fails the whole
    // pass, which is then retried.
    auto remote = co_await publish_again(stored);
    bool lost_again = false;
    try {
        co_await directory.writer->update_snapshot(relpath, remote.capability);
    } catch (const grid::LinkedObjectNotStored&) {
        // Only logged, not rethrown, so the pass goes on to the remaining paths.
        lost_again = true;
    }
    if (lost_again) {
        action.message(relpath, {{"status", "not-stored"}});
    }
}

asio::awaitable<void> synchronise(config::CedarFolderConfig& config, const PersonalDirectory& directory,
                                  const PublishAgain& publish_again, log::Action& action) {
    if (!directory.reader) {
        co_return;
    }
    auto listed = co_await directory.reader->files();
    auto recorded = config.get_all_snapshot_paths_and_caps();
    // The database drives the loop, so an entry listed in the directory but not recorded here is
    // left alone.
    for (const auto& [relpath, capability] : recorded) {
        std::optional<grid::Capability> in_directory;
        if (auto found = listed.find(relpath); found != listed.end()) {
            in_directory = found->second.snapshot_cap;
        } else {
            action.message(relpath, {{"status", "no-entry"}});
        }
        // Absence counts as a value. Recorded C and listed nothing differ, so C is linked; neither
        // side having one is equal and logged as good; listed X with nothing recorded differs, but
        // the check below leaves X in place.
        if (in_directory != capability) {
            // A path recorded without a snapshot (a local change never uploaded) has nothing to
            // link.
            if (!capability) {
                continue;
            }
            action.message(relpath, {{"status", "updating"}});
            // The flag carries the result out of the handler, because co_await is not allowed
            // inside a catch block.
            bool lost = false;
            try {
                co_await directory.writer->update_snapshot(relpath, *capability);
            } catch (const grid::LinkedObjectNotStored&) {
                lost = true;
            }
            if (lost) {
                co_await publish_lost_snapshot(config, directory, publish_again, relpath, action);
            }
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
                                                         GetParticipants get_participants,
                                                         PublishAgain publish_again) {
    log::Action action("confirm-personal-dmd-state", {{"folder", config.name()}});
    // Kept across attempts: once obtained, the directory is not asked for again, while a failed
    // request leaves this empty and the next attempt repeats it.
    std::optional<PersonalDirectory> directory;
    for (;;) {
        std::exception_ptr error;
        try {
            if (!directory) {
                directory = co_await get_participants();
            }
            co_await synchronise(config, *directory, publish_again, action);
            co_return;
        } catch (...) {
            error = std::current_exception();
        }
        action.message("error", {{"e", log::error_text(error)}});
        // The sleep stands outside the try, so anything it throws ends the loop instead of
        // counting as one more failed attempt.
        co_await clock.sleep(personal_dmd_retry_seconds);
    }
}

}  // namespace cedar::engine
