// The machine's upload side: publishing a local snapshot, then linking it in this device's
// personal directory and removing it (with the stored ancestors published along with it) from
// the local snapshot store.
#include "engine/cedar_file.h"

#include "config/errors.h"
#include "engine/cedar_file_factory.h"
#include "grid/grove_client.h"
#include "log/log.h"
#include "snapshot/local_links.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

namespace cedar::engine {

namespace {

// Whether the snapshot's content is a stash file of its own, which goes once it is uploaded.
bool has_stash_file(const snapshot::LocalSnapshot& snapshot) { return snapshot.content_path && !snapshot.in_place; }

}  // namespace

asio::awaitable<void> CedarFile::upload_snapshot(std::shared_ptr<snapshot::LocalSnapshot> snapshot,
                                                 async::Completion<void> done) {
    const auto& parts = factory_.parts();
    // A snapshot that left the store was published with a younger one (its stash file is gone
    // with it): there is nothing left to upload.
    if (!still_stored(*snapshot)) {
        action_->message("snapshot_no_longer_stored");
        inject(Event{FileInput::no_upload_work});
        done.set_value();
        co_return;
    }
    auto chain = snapshot::capture_local_links(snapshot);
    Event event{FileInput::upload_completed};
    event.local = snapshot;
    bool retrying = false;
    bool discarded = false;
    std::function<asio::awaitable<void>()> step = [&]() -> asio::awaitable<void> {
        // A failed attempt may have published some ancestors, which took them out of their
        // children's parents; the new attempt names every parent again.
        if (std::exchange(retrying, true)) {
            snapshot::restore_local_links(chain);
        }
        for (;;) {
            std::optional<snapshot::Identifier> changed;
            try {
                auto remote = co_await parts.uploader.upload_snapshot(snapshot).wait();
                snapshot->remote_snapshot = remote;
                parts.cache.record_snapshot(remote);
                co_return;
            } catch (const snapshot::InPlaceContentChanged& error) {
                changed = error.identifier;
            }
            // A large file read in its place changed since that snapshot was made: the version
            // is gone and is dropped unpublished. The file's newer state differs from the one
            // recorded with it, so the next scan makes a snapshot of what the file holds now
            // (or of its removal).
            snapshot::restore_local_links(chain);
            std::shared_ptr<snapshot::LocalSnapshot> gone;
            for (const auto& [stored, parents] : chain) {
                if (stored->identifier == *changed) gone = stored;
            }
            if (!gone && snapshot->identifier == *changed) gone = snapshot;
            if (!gone) throw std::logic_error("a changed in-place snapshot is not in the uploaded chain");
            action_->message("in_place_content_changed");
            try {
                parts.config.drop_local_snapshot(*gone);
            } catch (const config::NotFound&) {
                // Dropped by an earlier attempt.
            }
            if (gone == snapshot) {
                discarded = true;
                co_return;
            }
            chain = snapshot::capture_local_links(snapshot);
        }
    };
    if (co_await retry_until_done(uploading, event, std::move(step))) {
        if (discarded) {
            inject(Event{FileInput::no_upload_work});
            done.set_value();
            co_return;
        }
        event.chain = std::move(chain);
        inject(std::move(event));
    }
    done.set_value();
}

asio::awaitable<void> CedarFile::update_personal_dmd_upload(Event event) {
    const auto& parts = factory_.parts();
    const auto& snapshot = event.local;
    if (!snapshot || !snapshot->remote_snapshot) {
        throw std::logic_error("The uploaded snapshot has no remote snapshot");
    }
    enum class Upload { not_needed, needed, done } upload_again = Upload::not_needed;
    std::function<asio::awaitable<void>()> step = [&]() -> asio::awaitable<void> {
        if (upload_again == Upload::needed) {
            // The node answered the upload before the snapshot was durable and then lost it.
            // The snapshot is still stored here, and capabilities are derived from content,
            // so uploading it again stores the very object the link names.
            snapshot::restore_local_links(event.chain);
            auto remote = co_await parts.uploader.upload_snapshot(snapshot).wait();
            snapshot->remote_snapshot = remote;
            parts.cache.record_snapshot(remote);
            upload_again = Upload::done;
        }
        const auto remote = *snapshot->remote_snapshot;
        // The link tells every other participant about this version: what it rests on here
        // (the stored snapshot, the recorded upload) must first survive a power cut, or a
        // restart would make a second version of the same change, which they would take for a
        // conflict.
        co_await parts.config.make_durable();
        try {
            co_await parts.writer.update_snapshot(relpath_, remote.capability);
        } catch (const grid::LinkedObjectNotStored& error) {
            // Lost again right after a new upload: the node keeps nothing of ours, and
            // uploading once more would not end. That is a refusal like any other.
            if (upload_again == Upload::done) {
                throw grid::CannotAddDirectoryEntryError(error);
            }
            upload_again = Upload::needed;
            throw;
        }
        // Stored local ancestors were published together with the snapshot (the uploader
        // publishes unpublished parents first), so all of them leave the store, oldest first
        // as the store expects. Each removal makes the removed snapshot's child name `remote`
        // as its parent; every such child but the last is removed right after, and the last (a
        // newer local change, if any) rightly names the uploaded snapshot. The snapshots
        // leave the store durably before their stash files go: a process killed or a power
        // cut between the two then leaves stray stash files (removed at the next start), never
        // a stored snapshot whose content is gone, which could not be uploaded again.
        snapshot::restore_local_links(event.chain);
        std::vector<std::shared_ptr<snapshot::LocalSnapshot>> published;
        for (const auto& [stored, parents] : event.chain) published.push_back(stored);
        if (event.chain.empty()) published.push_back(snapshot);
        // Shared with the removals of the other links answered together; one removed by an
        // earlier attempt is passed over.
        co_await parts.config.delete_local_snapshots_in_batch(std::move(published), remote);
        // Content kept in the database went with the rows: then nothing waits for the removal
        // to be durable, and a removal lost at a power cut only means the upload and the link
        // are redone, to the same capabilities.
        bool stash_files = event.chain.empty() && has_stash_file(*snapshot);
        for (const auto& [stored, parents] : event.chain) stash_files = stash_files || has_stash_file(*stored);
        if (!stash_files) co_return;
        co_await parts.config.make_durable();
        for (const auto& [stored, parents] : event.chain) {
            remove_stash_file(*stored);
        }
        if (event.chain.empty()) {
            remove_stash_file(*snapshot);
        }
    };
    if (co_await retry_until_done(linking_upload, event, std::move(step))) {
        Event next{FileInput::personal_dmd_updated};
        next.local = snapshot;
        inject(std::move(next));
    }
}

}  // namespace cedar::engine
