/*
 * Lists a file's versions by walking the snapshot graph with a priority queue ordered by time. The
 * walk is seeded with the snapshots that name the file now; taking a version out of the queue
 * reads its parents and puts them in, so reading stays just ahead of what is returned. Paging and
 * the search by id each build a new walk, call start() once and then next() until they have
 * enough; no walk outlives its call. The list of deleted files needs no walk, as it reads one
 * snapshot per database row.
 */
#include "engine/file_history.h"

#include "async/cancelled.h"
#include "config/errors.h"
#include "engine/remote_snapshot_cache.h"
#include "grid/hashutil.h"
#include "log/log.h"
#include "log/redact.h"
#include "snapshot/remote_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <queue>
#include <stdexcept>
#include <tuple>
#include <unordered_set>
#include <utility>

namespace cedar::engine {

namespace {

// Part of the hash input: another tag would rename every version, and an id a caller kept from an
// earlier page would no longer be found.
constexpr std::string_view version_id_tag = "cedar_folder_version_id_v1";

// Why a snapshot could not be read, for the listing. What a peer wrote can end up in an error
// text; capabilities in it never reach the listing.
std::string unreadable_reason(const std::exception_ptr& failure) {
    return log::redact_text(fmt::format("cannot be read: {}", log::error_text(failure)));
}

// One snapshot met by the walk, read or not.
struct Met {
    FileVersion version;
    std::vector<std::string> parents;  // followed only for a readable version of the file
};

// The walk over one file's history, newest first. A version's time orders it; one whose time
// is unknown (unreadable) takes that of the version that named it.
class HistoryWalk {
public:
    HistoryWalk(HistorySources sources, std::string relpath) : sources_(sources), relpath_(std::move(relpath)) {}

    // Collects the heads by capability text, so a snapshot listed by several participants is met
    // once, with all their names. Must finish before next(), which finds an empty queue otherwise.
    asio::awaitable<void> start() {
        auto current = sources_.config.find_remotesnapshot(relpath_);
        if (current) current_ = current->danger_real_capability_string();
        std::map<std::string, std::vector<std::string>> heads;
        // Makes an entry with no names, so our version is a head even when no participant lists
        // it.
        if (current_) heads[*current_];
        // A participant whose directory cannot be read adds no version; the others and our
        // own still give a history.
        auto unreadable = [](const std::exception_ptr& failure) {
            // A cancelled operation must end the walk; logged like a read failure, it would let
            // the loop go on to the next participant.
            if (async::is_cancellation(failure)) std::rethrow_exception(failure);
            log::message("history:participant-unreadable", {{"reason", log::error_text(failure)}});
        };
        std::vector<std::shared_ptr<IParticipant>> participants;
        std::exception_ptr failure;
        try {
            participants = co_await sources_.participants.list();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) unreadable(failure);
        for (const auto& participant : participants) {
            failure = nullptr;
            try {
                auto files = co_await participant->files();
                if (auto found = files.find(relpath_); found != files.end()) {
                    heads[found->second.snapshot_cap.danger_real_capability_string()].push_back(participant->name());
                }
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) unreadable(failure);
        }
        // Ours first, so that it is the one shown when times are equal.
        if (current_) co_await meet(*current_, std::numeric_limits<std::int64_t>::max(), heads[*current_]);
        for (auto& [text, names] : heads) {
            if (text != current_) co_await meet(text, std::numeric_limits<std::int64_t>::max(), names);
        }
    }

    // The next version, newest first; null when none is left or the reading budget is spent.
    asio::awaitable<std::optional<FileVersion>> next() {
        if (queue_.empty()) co_return std::nullopt;
        auto [time, order, index] = queue_.top();
        queue_.pop();
        // Moved out before the parents are met, because meet() appends to met_ and may reallocate
        // it. The emptied slot stays, so the indexes held in the queue remain valid.
        auto met = std::move(met_[index]);
        for (const auto& parent : met.parents) {
            // Parents are queued before this version is returned, so an empty queue afterwards
            // means that nothing older was found. A parent dated later than its child still comes
            // after it, since it is not queued earlier. A parent that is also a head was seen in
            // start() and keeps its names.
            co_await meet(parent, time, {});
        }
        co_return std::move(met.version);
    }

    // A spent budget counts as not exhausted even with an empty queue, since versions were dropped
    // unread.
    bool exhausted() const { return queue_.empty() && !budget_spent_; }

private:
    // Reads one snapshot and queues it, readable or not. A text seen before is ignored, which ends
    // loops and keeps a merged ancestor from being listed twice.
    asio::awaitable<void> meet(const std::string& text, std::int64_t named_at, std::vector<std::string> listed_by) {
        if (!seen_.insert(text).second) co_return;
        // After 1000 reads, the next new text is dropped without being queued, even if the cache
        // holds it.
        if (reads_ >= history_read_limit) {
            budget_spent_ = true;
            co_return;
        }
        Met met;
        met.version.id = version_id(text);
        met.version.current = current_ && text == *current_;
        met.version.listed_by = std::move(listed_by);
        auto snapshot = co_await read(text, met.version);
        std::int64_t time = named_at;
        if (snapshot) {
            describe(*snapshot, met);
            if (met.version.modified) time = *met.version.modified;
        }
        // The queue yields the largest tuple, hence the negated order: of two versions at time
        // 500, met as numbers 2 and 5, (500, -2, 2) is greater than (500, -5, 5) and comes first.
        queue_.push({time, -static_cast<std::int64_t>(met_.size()), met_.size()});
        met_.push_back(std::move(met));
    }

    asio::awaitable<std::optional<snapshot::RemoteSnapshot>> read(const std::string& text, FileVersion& version) {
        std::optional<grid::Capability> cap;
        try {
            cap = grid::Capability::from_string(text);
        } catch (const std::exception&) {
        }
        if (!cap || !cap->is_immutable_directory()) {
            version.unreadable = "not a snapshot";
            co_return std::nullopt;
        }
        if (const auto* cached = sources_.cache.find(*cap)) co_return *cached;
        // Counted before the attempt, so failed reads use up the budget too; cache hits and
        // malformed texts do not.
        ++reads_;
        std::exception_ptr failure;
        try {
            co_return co_await snapshot::create_snapshot_from_capability(*cap, sources_.grove_client);
        } catch (...) {
            failure = std::current_exception();
        }
        if (async::is_cancellation(failure)) std::rethrow_exception(failure);
        version.unreadable = unreadable_reason(failure);
        co_return std::nullopt;
    }

    // Fills in the version and its parents. A missing time or size leaves that field null without
    // making the version unreadable, and its parents are still followed.
    void describe(const snapshot::RemoteSnapshot& snapshot, Met& met) {
        auto& version = met.version;
        if (snapshot.relpath != relpath_) {
            // Named as a version of this file, signed as one of another: not this file's history.
            version.unreadable = "a version of another file";
            return;
        }
        version.author = snapshot.author.name();
        try {
            version.modified = snapshot::modification_time(snapshot);
        } catch (const std::invalid_argument&) {
        }
        version.deleted = snapshot.is_delete();
        if (snapshot.content_cap) {
            try {
                version.size = snapshot.content_cap->size();
            } catch (const std::logic_error&) {
            }
        }
        // Set only once the relpath has matched, so a version of another file carries no snapshot
        // to restore.
        version.snapshot = snapshot;
        met.parents = snapshot.parents_raw;
    }

    HistorySources sources_;
    std::string relpath_;
    std::optional<std::string> current_;
    std::unordered_set<std::string> seen_;
    std::size_t reads_ = 0;
    bool budget_spent_ = false;
    std::vector<Met> met_;
    // (time, -discovery order, index): the newest first, and among equal times the first met.
    std::priority_queue<std::tuple<std::int64_t, std::int64_t, std::size_t>> queue_;
};

}  // namespace

std::string version_id(std::string_view capability_text) {
    return grid::to_hex(grid::tagged_hash(version_id_tag, capability_text, 8));
}

asio::awaitable<HistoryPage> read_file_history(HistorySources sources, std::string relpath, std::size_t limit,
                                               std::optional<std::string> after) {
    // A limit of 0 becomes 1 and 500 becomes 200.
    limit = std::clamp<std::size_t>(limit, 1, history_page_max);
    HistoryWalk walk(sources, relpath);
    co_await walk.start();
    // Skips from the newest version up to and including `after`. These reads come out of the same
    // budget as the page itself, so an id deep in a long history can end in the 404.
    if (after) {
        for (;;) {
            auto version = co_await walk.next();
            if (!version) {
                throw config::APIError(404, fmt::format("No version '{}' of '{}' in the history read", *after, relpath));
            }
            if (version->id == *after) break;
        }
    }
    HistoryPage page;
    while (page.versions.size() < limit) {
        auto version = co_await walk.next();
        if (!version) break;
        page.versions.push_back(std::move(*version));
    }
    page.more = !walk.exhausted();
    co_return page;
}

asio::awaitable<std::optional<FileVersion>> find_file_version(HistorySources sources, std::string relpath,
                                                              std::string id) {
    HistoryWalk walk(sources, relpath);
    co_await walk.start();
    for (;;) {
        auto version = co_await walk.next();
        if (!version) co_return std::nullopt;
        // The match may be an unreadable version, whose `snapshot` is null.
        if (version->id == id) co_return version;
    }
}

asio::awaitable<std::vector<DeletedFile>> read_deleted_files(HistorySources sources, std::size_t limit,
                                                             std::size_t offset) {
    limit = std::clamp<std::size_t>(limit, 1, history_page_max);
    std::vector<DeletedFile> deleted;
    for (const auto& [relpath, cap] : sources.config.get_deleted_paths(limit, offset)) {
        DeletedFile file{relpath, version_id(cap.danger_real_capability_string()), {}, {}, {}};
        std::optional<snapshot::RemoteSnapshot> snapshot;
        if (const auto* cached = sources.cache.find(cap)) {
            snapshot = *cached;
        } else {
            std::exception_ptr failure;
            try {
                snapshot = co_await snapshot::create_snapshot_from_capability(cap, sources.grove_client);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                if (async::is_cancellation(failure)) std::rethrow_exception(failure);
                // The entry is still listed, with its relpath and id but no author or time.
                file.unreadable = unreadable_reason(failure);
            }
        }
        if (snapshot) {
            file.author = snapshot->author.name();
            try {
                file.deleted_at = snapshot::modification_time(*snapshot);
            } catch (const std::invalid_argument&) {
            }
        }
        deleted.push_back(std::move(file));
    }
    co_return deleted;
}

}  // namespace cedar::engine
