// FolderWatch: the folder's directories watched for changes (Linux inotify), so that a change
// is scanned within a moment instead of at the next periodic scan.
//
// One watch per directory of the folder. The scanner's walks add them as they enter each
// directory (`watch_directory`, before the directory's entries are read, so that nothing made
// meanwhile goes unseen): a full scan watches the whole tree, and a scan of a new directory
// watches the new directory. A directory removed or moved away has its watches, and those of
// every directory below it, dropped; one moved in is a new directory to scan. A move inside
// the folder is thus the removal of the old path and the creation of the new one.
//
// `next_changes` gathers what happened: it waits for a first event, then goes on reading until
// `quiet_period` passes without one (at most `max_gather` in all, so a file written without
// pause cannot hold the others back), and returns the relpaths that changed, none below
// another; more than `max_changed_paths` of them are a batch of `everything`, which one walk
// finds sooner than a probe per path. A regular file counts as changed when it is created,
// closed after writing, moved, removed or has its attributes changed (a touch, a chmod);
// writes alone are not events, so a file being written is scanned when it appears and when its
// writer closes it, not at every write (one appended to without a close is the periodic scan's).
//
// Limits. When the kernel's event queue overflows (fs.inotify.max_queued_events), events are
// lost: the batch then says `everything`, and the scanner scans the whole folder. When the
// watches run out (fs.inotify.max_user_watches), or no watch can be made at all
// (fs.inotify.max_user_instances), some directories go unwatched: a status warning names the
// limit to raise, and their changes are found by the periodic scan, which always runs. Each
// warning is reported once per watch.
//
// The inotify descriptor is read on the event loop. The owner (the scanner service) awaits
// `next_changes` in its own task group and closes the watch after stopping it. Loop thread only.
#pragma once

#include "async/asio.h"
#include "status/status.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

namespace cedar::engine {

class FolderWatch {
public:
    // How long the folder must be quiet before the changes gathered are scanned.
    static constexpr std::chrono::milliseconds quiet_period{100};
    // The longest a batch gathers, however busy the folder.
    static constexpr std::chrono::milliseconds max_gather{1000};
    // More changed paths than this in one batch are scanned as the whole folder.
    static constexpr std::size_t max_changed_paths = 4096;

    // inotify_add_watch, behind a seam so that a test can make the watches run out.
    using AddWatch = std::function<int(int inotify_fd, const char* path, std::uint32_t mask)>;

    struct Changes {
        // Relpaths that changed; none is below another one of them.
        std::set<std::string> relpaths;
        // Events were lost, or too many paths changed: a scan of the whole folder is due.
        bool everything = false;
    };

    FolderWatch(async::Executor ex, std::filesystem::path root, status::FolderStatus status, AddWatch add_watch = {});
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Opens the inotify instance; false (with the status warning) when the system refuses.
    bool open();
    bool is_open() const;
    void close();

    // The walk entered the directory `relpath`, open as `dir_fd`.
    void watch_directory(int dir_fd, const std::string& relpath);

    // Waits for changes and gathers them (see above). Cancellation ends the wait.
    asio::awaitable<Changes> next_changes();

    std::size_t watched_directories() const { return by_relpath_.size(); }

private:
    // Reads whatever the kernel has queued, without waiting; the number of events read.
    std::size_t drain();
    void handle(int wd, std::uint32_t mask, const std::string& name);
    // Drops the watches of `relpath` and of every directory below it.
    void forget_below(const std::string& relpath);
    void warn_once(const std::string& key, const std::string& message);

    async::Executor ex_;
    std::filesystem::path root_;
    status::FolderStatus status_;
    AddWatch add_watch_;
    struct Descriptor;
    std::unique_ptr<Descriptor> descriptor_;
    std::unordered_map<int, std::string> by_wd_;
    std::map<std::string, int> by_relpath_;
    Changes pending_;
    std::set<std::string> warned_;
};

}  // namespace cedar::engine
