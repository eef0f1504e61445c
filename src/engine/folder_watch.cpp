/*
 * Turns the kernel's inotify events into batches of changed relpaths. The scanner's walks register
 * directories through watch_directory, which ties each watch number to a relpath in two maps;
 * drain reads the queue and handle uses the maps to turn an event into a path in pending_, which
 * next_changes hands over once the folder is quiet. open must succeed first: without a descriptor,
 * watch_directory does nothing and next_changes throws Cancelled. Closing forgets the maps and the
 * pending changes, so after a reopening the directories must be registered again.
 */
#include "engine/folder_watch.h"

#include "async/cancelled.h"
#include "log/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/descriptor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <iterator>
#include <utility>

namespace cedar::engine {

namespace {

// The last two are not events but options: IN_ONLYDIR makes adding a watch fail on anything but a
// directory, and IN_EXCL_UNLINK silences files that were unlinked but are still held open.
constexpr std::uint32_t watched_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                         IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// The folder's own directory has the empty relpath, so an entry "a" in it gives "a" and not "/a",
// while "b" in "a" gives "a/b".
std::string joined(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : directory + "/" + name;
}

// The slash check keeps mere name prefixes apart: "a/b" is below "a", but "ab" is not, since its
// character at index 1 is 'b'. The empty relpath holds everything.
bool is_at_or_below(const std::string& path, const std::string& directory) {
    return directory.empty() || path == directory ||
           (path.size() > directory.size() && path.starts_with(directory) && path[directory.size()] == '/');
}

// Keeps only relpaths that are not below another one of the set (a scan of a directory covers
// everything below it). In byte order a directory comes before everything below it.
std::set<std::string> outermost(std::set<std::string> relpaths) {
    std::set<std::string> kept;
    for (auto& relpath : relpaths) {
        if (!kept.empty() && is_at_or_below(relpath, *std::prev(kept.end()))) continue;
        kept.insert(relpath);
    }
    return kept;
}

}  // namespace

// The stream owns the inotify descriptor and closes it when destroyed, which also drops the
// kernel's watches.
struct FolderWatch::Descriptor {
    Descriptor(async::Executor ex, int fd) : stream(ex, fd), timer(ex) {}
    asio::posix::stream_descriptor stream;
    asio::steady_timer timer;
};

FolderWatch::FolderWatch(async::Executor ex, std::filesystem::path root, status::FolderStatus status,
                         AddWatch add_watch)
    : ex_(std::move(ex)), root_(std::move(root)), status_(std::move(status)), add_watch_(std::move(add_watch)) {
    if (!add_watch_) {
        add_watch_ = [](int fd, const char* path, std::uint32_t mask) { return ::inotify_add_watch(fd, path, mask); };
    }
}

FolderWatch::~FolderWatch() { close(); }

bool FolderWatch::open() {
    if (descriptor_) return true;
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        warn_once("instances", fmt::format("Cannot watch the folder for changes ({}); changes are found by the "
                                           "periodic scan. Raise the limit with 'sysctl fs.inotify.max_user_instances'",
                                           std::strerror(errno)));
        return false;
    }
    descriptor_ = std::make_unique<Descriptor>(ex_, fd);
    return true;
}

bool FolderWatch::is_open() const { return descriptor_ != nullptr; }

// The waiting coroutine keeps a reference into descriptor_, so it must have been stopped before
// this runs.
void FolderWatch::close() {
    descriptor_.reset();
    by_wd_.clear();
    by_relpath_.clear();
    pending_ = {};
}

void FolderWatch::watch_directory(int dir_fd, const std::string& relpath) {
    if (!descriptor_) return;
    // Through the open descriptor: the directory the walk entered, even should its path lead
    // elsewhere by now.
    const auto path = fmt::format("/proc/self/fd/{}", dir_fd);
    const int wd = add_watch_(descriptor_->stream.native_handle(), path.c_str(), watched_events);
    if (wd < 0) {
        if (errno == ENOSPC) {
            warn_once("watches",
                      "Cannot watch every directory of the folder: the system's limit of watches is reached; "
                      "changes in the directories not watched are found by the periodic scan. Raise the limit "
                      "with 'sysctl fs.inotify.max_user_watches=N'");
        } else {
            // The descriptor's path needs /proc; without it no directory can be watched.
            const std::string error = std::strerror(errno);
            log::message("scanner:watch-failed", {{"relpath", relpath}, {"error", error}});
            warn_once("watch", fmt::format("Cannot watch the folder's directories for changes ({}); changes are "
                                           "found by the periodic scan",
                                           error));
        }
        return;
    }
    // The same directory seen again (each full scan enters every one) keeps its watch.
    if (auto old = by_relpath_.find(relpath); old != by_relpath_.end() && old->second != wd) {
        // Another directory now has this relpath. Without its entry in by_wd_, late events of the
        // old watch are ignored by handle instead of being reported under the new directory's
        // path.
        by_wd_.erase(old->second);
    }
    // The kernel returns the same number for a directory it already watches, so one reached under
    // a new relpath arrives here with its old number. Dropping the old relpath keeps the two maps
    // one to one.
    if (auto other = by_wd_.find(wd); other != by_wd_.end() && other->second != relpath) {
        by_relpath_.erase(other->second);
    }
    by_wd_[wd] = relpath;
    by_relpath_[relpath] = wd;
}

void FolderWatch::forget_below(const std::string& relpath) {
    for (auto it = by_relpath_.lower_bound(relpath); it != by_relpath_.end() && is_at_or_below(it->first, relpath);) {
        // The kernel answers a removal with IN_IGNORED; by then the number is gone from by_wd_, so
        // handle passes over it. The call fails harmlessly when the directory was deleted and its
        // watch went with it.
        if (descriptor_) ::inotify_rm_watch(descriptor_->stream.native_handle(), it->second);
        by_wd_.erase(it->second);
        it = by_relpath_.erase(it);
    }
}

void FolderWatch::handle(int wd, std::uint32_t mask, const std::string& name) {
    // Must come before the lookup: an overflow event carries the watch number -1, which is in no
    // map, and would be dropped as unknown.
    if (mask & IN_Q_OVERFLOW) {
        pending_.everything = true;
        warn_once("queue", "Too many changes at once for the folder's watch: events were lost, so the whole folder "
                           "is scanned. Raise the limit with 'sysctl fs.inotify.max_queued_events=N'");
        return;
    }
    auto directory = by_wd_.find(wd);
    if (directory == by_wd_.end()) return;
    if (mask & IN_IGNORED) {
        // The relpath string lives in the by_wd_ entry, so that entry has to be erased second.
        by_relpath_.erase(directory->second);
        by_wd_.erase(directory);
        return;
    }
    if (name.empty()) {
        // The watched directory itself moved or went; its parent reports it by name, except
        // for the folder's own directory, which only a whole scan can judge.
        if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && directory->second.empty()) pending_.everything = true;
        return;
    }
    auto relpath = joined(directory->second, name);
    // A directory that went takes its watches with it here; otherwise, after a move, events inside
    // it would still be reported under the old path.
    if ((mask & IN_ISDIR) && (mask & (IN_DELETE | IN_MOVED_FROM))) {
        forget_below(relpath);
    }
    pending_.relpaths.insert(std::move(relpath));
}

// The count includes events that handle ignores, so those too prolong the gathering in
// next_changes.
std::size_t FolderWatch::drain() {
    std::size_t events = 0;
    if (!descriptor_) return events;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const auto n = ::read(descriptor_->stream.native_handle(), buffer, sizeof buffer);
        // The descriptor is non-blocking, so an empty queue ends the loop with an error (EAGAIN)
        // instead of waiting.
        if (n <= 0) return events;
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            const std::string name = event->len > 0 ? std::string(event->name) : std::string();
            handle(event->wd, event->mask, name);
            ++events;
            // len counts the null bytes that pad the name, so the step uses it and not the name's
            // length: with a len of 16 the next event starts 16 + 16 = 32 bytes on.
            at += sizeof(inotify_event) + event->len;
        }
    }
}

asio::awaitable<FolderWatch::Changes> FolderWatch::next_changes() {
    if (!descriptor_) throw async::Cancelled();
    auto& d = *descriptor_;
    drain();
    // Changes left by a call that was cancelled while gathering are still in pending_ and end this
    // wait at once. Events that leave nothing pending, such as IN_IGNORED, do not end it.
    while (pending_.relpaths.empty() && !pending_.everything) {
        auto [ec] = co_await d.stream.async_wait(asio::posix::stream_descriptor::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
        if (ec) throw async::Cancelled();
        drain();
    }
    // Gather until a quiet period passes without a new event, within the longest gathering.
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
        d.timer.expires_after(quiet_period);
        auto [ec] = co_await d.timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) throw async::Cancelled();
        const bool quiet = drain() == 0;
        // The limit is tested only after a full quiet period, so a busy folder's batch ends at the
        // first check at or past 1000 ms, not exactly on it.
        if (quiet || std::chrono::steady_clock::now() - began >= max_gather) break;
    }
    // Emptied in the same step as it is taken, so events read later belong to the next batch.
    Changes changes = std::exchange(pending_, {});
    changes.relpaths = outermost(std::move(changes.relpaths));
    // So many paths are cheaper found by one walk than one by one.
    if (changes.relpaths.size() > max_changed_paths) changes = Changes{{}, true};
    co_return changes;
}

void FolderWatch::warn_once(const std::string& key, const std::string& message) {
    // The keys are kept through close, so opening the watch again does not repeat a warning
    // already given.
    if (!warned_.insert(key).second) return;
    log::message("scanner:watch-limit", {{"limit", key}});
    status_.error_occurred(message);
}

}  // namespace cedar::engine
