/*
 * Keeps an undo log of changes not yet flushed and replays it to bring the backing tree back to
 * its durable state. The before_ methods must run ahead of the change: they save old bytes,
 * attributes or directory listings, keyed by inode number so that renames do not matter.
 * before_unlink and remove_directory keep dropped inodes in the attic. file_synced,
 * directory_synced and sync_all discard what has become durable. cut() puts back file data, then
 * directory listings from the root down, and notes the ctimes that present() swaps in.
 */
#include "volatile_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace cedar::powercut {

namespace fs = std::filesystem;

namespace {

struct stat lstat_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "lstat " + path.string());
    }
    return st;
}

struct stat fstat_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "fstat");
    }
    return st;
}

// Calls `visit(name, st)` for each entry of `dir` but "." and "..".
template <class F>
void for_each_entry(const fs::path& dir, F&& visit) {
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) {
        throw std::system_error(errno, std::generic_category(), "opendir " + dir.string());
    }
    // Names are gathered first because visits rename and remove entries, which could upset a
    // running readdir. A visit may remove its own entry but not a later one, whose lstat would
    // then throw.
    std::vector<std::string> names;
    while (auto* entry = ::readdir(stream)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(std::move(name));
        }
    }
    ::closedir(stream);
    for (const auto& name : names) {
        visit(name, lstat_of(dir / name));
    }
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// A cut must go on past one entry it cannot restore (the rest is still worth having), and
// say so where the test that ran the cut can find it.
void complain(const std::string& what, const fs::path& path) {
    // Reports errno, so it has to follow the failing call directly.
    std::fprintf(stderr, "powercut: %s %s: %s\n", what.c_str(), path.c_str(), std::strerror(errno));
}

}  // namespace

VolatileState::VolatileState(fs::path backing, fs::path attic)
    : backing_(std::move(backing)), attic_(std::move(attic)), limbo_(attic_ / ".limbo") {}

// emplace leaves an existing entry alone, so the oldest ctime since the last flush stays.
void VolatileState::remember_ctime(const struct stat& st) { durable_ctimes_.emplace(st.st_ino, st.st_ctim); }

VolatileState::FileUndo& VolatileState::undo_for(int fd) {
    auto st = fstat_of(fd);
    remember_ctime(st);
    // Only the first change since a flush makes a record; later ones get the same one back, with
    // the durable size and times intact.
    auto [it, added] = files_.try_emplace(st.st_ino, FileUndo{st.st_size, st.st_mode, st.st_atim, st.st_mtim, {}});
    return it->second;
}

void VolatileState::before_write(int fd, off_t offset, std::size_t size) {
    auto& undo = undo_for(fd);
    // Bytes past the durable size need no saving, as the truncation in restore_data drops them.
    if (offset >= undo.durable_size) {
        return;
    }
    // With a durable size of 100, a write of 50 bytes at 80 saves min(50, 20) = 20 bytes.
    std::string old(std::min<off_t>(static_cast<off_t>(size), undo.durable_size - offset), '\0');
    auto n = ::pread(fd, old.data(), old.size(), offset);
    if (n < 0) {
        throw std::system_error(errno, std::generic_category(), "pread");
    }
    // A short read means the file has shrunk since; before_resize saved the missing bytes then.
    old.resize(static_cast<std::size_t>(n));
    if (!old.empty()) {
        undo.saved.emplace_back(offset, std::move(old));
    }
}

void VolatileState::before_resize(int fd, off_t size) {
    auto& undo = undo_for(fd);
    auto current = fstat_of(fd).st_size;
    // With a durable size of 100 and a file now 80 long, truncating to 50 saves the 30 bytes from
    // 50 to 80; the rest were saved when it shrank to 80.
    auto end = std::min(current, undo.durable_size);
    if (size >= end) {
        return;
    }
    std::string old(static_cast<std::size_t>(end - size), '\0');
    auto n = ::pread(fd, old.data(), old.size(), size);
    if (n < 0) {
        throw std::system_error(errno, std::generic_category(), "pread");
    }
    old.resize(static_cast<std::size_t>(n));
    undo.saved.emplace_back(size, std::move(old));
}

void VolatileState::before_attributes(const struct stat& st) {
    // Undo records are for regular files only, since restore_data opens and writes them.
    if (!S_ISREG(st.st_mode)) {
        return;
    }
    remember_ctime(st);
    files_.try_emplace(st.st_ino, FileUndo{st.st_size, st.st_mode, st.st_atim, st.st_mtim, {}});
}

void VolatileState::before_name_change(const fs::path& dir) {
    auto st = lstat_of(dir);
    // The first listing since the last flush is the durable one, so later changes must not replace
    // it.
    if (directories_.count(st.st_ino) != 0) {
        return;
    }
    Listing listing;
    for_each_entry(dir, [&](const std::string& name, const struct stat& entry) {
        listing.emplace(name, Entry{entry.st_ino, entry.st_mode});
    });
    directories_.emplace(st.st_ino, std::move(listing));
}

void VolatileState::before_unlink(const fs::path& path) {
    auto st = lstat_of(path);
    remember_ctime(st);
    // One attic link keeps an inode alive, however many of its names go. While it lives, its
    // number cannot pass to a new file and mix up the records.
    if (S_ISDIR(st.st_mode) || in_attic_.count(st.st_ino) != 0) {
        return;
    }
    auto kept = attic_ / ("i" + std::to_string(st.st_ino));
    if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), 0) != 0) {
        throw std::system_error(errno, std::generic_category(), "link into the attic " + path.string());
    }
    in_attic_.insert(st.st_ino);
}

void VolatileState::before_relink(const fs::path& path) { remember_ctime(lstat_of(path)); }

int VolatileState::remove_directory(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return -errno;
    }
    if (!S_ISDIR(st.st_mode)) {
        return -ENOTDIR;
    }
    bool empty = true;
    // Checked by hand, as the rename below would carry a full directory away without complaint.
    for_each_entry(path, [&](const std::string&, const struct stat&) { empty = false; });
    if (!empty) {
        return -ENOTEMPTY;
    }
    auto kept = attic_ / ("d" + std::to_string(st.st_ino));
    return ::rename(path.c_str(), kept.c_str()) == 0 ? 0 : -errno;
}

void VolatileState::file_synced(int fd, Flush flush) {
    auto st = fstat_of(fd);
    auto it = files_.find(st.st_ino);
    // After an fdatasync, later writes are undone against the new size and data.
    if (flush == Flush::data && it != files_.end()) {
        // The mode and times stay as they were durable.
        it->second.durable_size = st.st_size;
        it->second.saved.clear();
        return;
    }
    // The file as it stands is durable, so the next change starts a fresh record.
    files_.erase(st.st_ino);
    durable_ctimes_.erase(st.st_ino);
}

void VolatileState::directory_synced(int fd) {
    auto st = fstat_of(fd);
    if (directories_.erase(st.st_ino) == 0) {
        return;
    }
    // The names of this directory are durable now, with the ctimes their renames gave them.
    DIR* stream = ::fdopendir(::dup(fd));
    if (stream != nullptr) {
        ::rewinddir(stream);
        while (auto* entry = ::readdir(stream)) {
            auto it = durable_ctimes_.find(entry->d_ino);
            if (it == durable_ctimes_.end()) {
                continue;
            }
            struct stat now {};
            // With no undo record left, the file's current ctime is the durable one and needs no
            // note.
            if (files_.count(entry->d_ino) == 0) {
                durable_ctimes_.erase(it);
            } else if (::fstatat(::dirfd(stream), entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0) {
                it->second = now.st_ctim;
            }
        }
        ::closedir(stream);
    }
    // Any remaining listing may still name an inode in the attic, so it is emptied only when none
    // is left.
    if (directories_.empty()) {
        clear_attic();
    }
}

void VolatileState::clear_attic() {
    for_each_entry(attic_, [&](const std::string& name, const struct stat& st) {
        // The attic holds the last link, so the inode number is about to become free. A record
        // left under it would be applied to whichever new file got the number.
        if (!S_ISDIR(st.st_mode) && st.st_nlink == 1) {
            files_.erase(st.st_ino);
            durable_ctimes_.erase(st.st_ino);
        }
        std::error_code ignored;
        fs::remove_all(attic_ / name, ignored);
    });
    in_attic_.clear();
}

void VolatileState::sync_all() {
    files_.clear();
    directories_.clear();
    durable_ctimes_.clear();
    clear_attic();
}

void VolatileState::present(struct stat& st) const {
    auto it = restored_.find(st.st_ino);
    // A differing ctime means the file has changed since the cut, and its own ctime is then the
    // right one.
    if (it != restored_.end() && same_time(it->second.after_restore, st.st_ctim)) {
        st.st_ctim = it->second.durable;
    }
}

void VolatileState::cut() {
    where_.clear();
    touched_.clear();
    // Made anew for each cut, because clear_attic removes it with the rest.
    fs::create_directories(limbo_);
    index_tree();
    restore_data();
    std::set<ino_t> placed;
    restore_directory(backing_, placed);

    // Emptying the attic changes the ctime of files that had a link there, so the ctimes to
    // show are taken after it.
    auto durable_ctimes = std::move(durable_ctimes_);
    clear_attic();
    // Paths into limbo and the attic are gone now, so the index is built again from what is left.
    index_tree();
    for (auto ino : touched_) {
        auto at = where_.find(ino);
        auto durable_ctime = durable_ctimes.find(ino);
        struct stat st {};
        if (at != where_.end() && durable_ctime != durable_ctimes.end() && ::lstat(at->second.c_str(), &st) == 0) {
            restored_[ino] = RestoredCtime{st.st_ctim, durable_ctime->second};
        }
    }
    files_.clear();
    directories_.clear();
    durable_ctimes_.clear();
    where_.clear();
}

void VolatileState::touched(const struct stat& st) {
    // Must be given attributes from before the cut's own change, or the restoration's ctime would
    // pass for the durable one.
    remember_ctime(st);
    touched_.insert(st.st_ino);
}

void VolatileState::index_tree() {
    where_.clear();
    // Limbo is walked too, as it lies below the attic.
    std::vector<fs::path> pending{backing_, attic_};
    while (!pending.empty()) {
        auto dir = std::move(pending.back());
        pending.pop_back();
        for_each_entry(dir, [&](const std::string& name, const struct stat& st) {
            where_.emplace(st.st_ino, dir / name);
            if (S_ISDIR(st.st_mode)) {
                pending.push_back(dir / name);
            }
        });
    }
}

fs::path VolatileState::locate(ino_t ino) {
    // Moving a directory leaves the indexed paths below it stale, so a hit is checked by inode
    // number and a miss rebuilds the index for a second try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto it = where_.find(ino);
        struct stat st {};
        if (it != where_.end() && ::lstat(it->second.c_str(), &st) == 0 && st.st_ino == ino) {
            return it->second;
        }
        index_tree();
    }
    return {};
}

void VolatileState::restore_data() {
    for (auto& [ino, undo] : files_) {
        auto path = locate(ino);
        if (path.empty()) {
            continue;
        }
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            complain("cannot open to restore", path);
            continue;
        }
        touched(fstat_of(fd));
        // Newest first, so the oldest bytes win: if "A" was overwritten by "B" and then "C", the
        // log holds A, B; writing B and then A leaves A.
        for (auto it = undo.saved.rbegin(); it != undo.saved.rend(); ++it) {
            if (::pwrite(fd, it->second.data(), it->second.size(), it->first) != static_cast<ssize_t>(it->second.size())) {
                complain("cannot restore the data of", path);
            }
        }
        timespec times[2] = {undo.atime, undo.mtime};
        // Truncating drops growth or restores a lost length. The times go last, because the writes
        // and the truncation change mtime.
        if (::ftruncate(fd, undo.durable_size) != 0 || ::fchmod(fd, undo.mode & 07777) != 0 ||
            ::futimens(fd, times) != 0) {
            complain("cannot restore the attributes of", path);
        }
        ::close(fd);
    }
}

// Makes `dir` list what it listed at its last flush (when a name changed in it since), then
// does the same below it. Whatever it listed then is found wherever it is now: elsewhere in
// the tree, aside in limbo, or in the attic.
void VolatileState::restore_directory(const fs::path& dir, std::set<ino_t>& placed) {
    auto self = lstat_of(dir);
    placed.insert(self.st_ino);
    auto durable = directories_.find(self.st_ino);
    if (durable != directories_.end()) {
        const auto& listing = durable->second;
        for_each_entry(dir, [&](const std::string& name, const struct stat& st) {
            auto kept = listing.find(name);
            // The name alone is not enough. If "a" was inode 5 and a rename put inode 9 there, 9
            // goes to limbo, and the loop below links 5 back from the attic.
            if (kept != listing.end() && kept->second.ino == st.st_ino) {
                return;
            }
            // Numbered, so equal names from different directories do not collide.
            auto aside = limbo_ / std::to_string(limbo_count_++);
            if (::rename((dir / name).c_str(), aside.c_str()) != 0) {
                complain("cannot move aside", dir / name);
                return;
            }
            where_[st.st_ino] = aside;
            if (!S_ISDIR(st.st_mode)) {
                touched(st);
            }
        });
        for (const auto& [name, entry] : listing) {
            auto target = dir / name;
            struct stat there {};
            // Entries that did not match were moved aside, so a name still here is already the
            // right one.
            if (::lstat(target.c_str(), &there) == 0) {
                continue;
            }
            auto source = locate(entry.ino);
            if (source.empty()) {
                // locate reports failure by an empty path, so errno is set for complain to print.
                errno = ENOENT;
                complain("lost the inode of", target);
                continue;
            }
            if (S_ISDIR(entry.mode)) {
                // A directory moved between two parents, only one of them flushed, can be in both
                // listings. It can have only one place, so the first one reached keeps it.
                if (placed.count(entry.ino) != 0) {
                    continue;
                }
                if (::rename(source.c_str(), target.c_str()) != 0) {
                    complain("cannot put back", target);
                }
                placed.insert(entry.ino);
            } else {
                touched(lstat_of(source));
                // Linked, not renamed, because a file may have other names that must stay;
                // leftover links in limbo or the attic go with clear_attic.
                if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), 0) != 0) {
                    complain("cannot put back", target);
                }
            }
        }
    }
    // Runs even where this directory had no change, since one below it may have, and after the
    // listing is back, so restored directories are visited too.
    for_each_entry(dir, [&](const std::string& name, const struct stat& st) {
        if (S_ISDIR(st.st_mode)) {
            restore_directory(dir / name, placed);
        }
    });
}

}  // namespace cedar::powercut
