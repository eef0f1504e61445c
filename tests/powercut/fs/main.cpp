// cedar-powercut-fs BACKING ATTIC MOUNTPOINT
//
// A pass-through FUSE file system for power-cut tests: MOUNTPOINT shows BACKING, and every
// change reaches BACKING at once, while VolatileState (volatile_state.h, which also states the
// model of durability) keeps what a power loss would take back. The control file
// MOUNTPOINT/.powercut, not listed in the root, takes one command per write:
//   "cut"   drops everything not durable; BACKING then holds exactly the durable state.
//           Whoever writes it has killed every process using the file system first.
//   "sync"  makes everything durable.
// The write returns once the command is done. Runs in the foreground on one thread, until
// SIGTERM or an unmount.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include "volatile_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using cedar::powercut::VolatileState;

// Compared with the path as FUSE passes it, leading slash included. op_getattr and op_open answer
// for this name themselves, without looking in BACKING.
constexpr std::string_view control_path = "/.powercut";
// Cannot clash with a real handle, which is a non-negative descriptor widened to 64 bits. fd_of()
// would turn it into -1, so op_read, op_write, op_fsync and op_release test for it before using
// the descriptor.
constexpr std::uint64_t control_handle = ~std::uint64_t{0};

// FUSE calls the handlers as plain functions, so they reach this through mount_, which main sets
// before fuse_main.
struct Mount {
    fs::path backing;
    std::unique_ptr<VolatileState> state;
};
Mount* mount_ = nullptr;

// The slash has to go because fs::path's / drops its left side when the right side is absolute.
// With BACKING at /b, "/a/c" becomes /b/a/c; joined with its slash it would stay /a/c.
fs::path real(const char* path) { return mount_->backing / (path + 1); }
fs::path parent_of(const char* path) { return real(path).parent_path(); }
VolatileState& state() { return *mount_->state; }
int fd_of(fuse_file_info* fi) { return static_cast<int>(fi->fh); }

// Has to come straight after the failing call, before anything else can change errno.
int failed() { return -errno; }

// Runs an operation; a failure of the bookkeeping answers EIO instead of going unnoticed.
template <class F>
int guarded(F&& body) {
    // VolatileState throws on trouble, and an exception must not run into FUSE's C code. A
    // system_error keeps its errno, so a failed lstat can still answer -ENOENT; a code of 0 would
    // read as success and becomes EIO.
    try {
        return body();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "powercut: %s\n", e.what());
        return -(e.code().value() ? e.code().value() : EIO);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "powercut: %s\n", e.what());
        return -EIO;
    }
}

// Throws, so it belongs inside guarded().
struct stat fstat_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "fstat");
    }
    return st;
}

struct stat lstat_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "lstat " + path.string());
    }
    return st;
}

// Uses lstat, so a dangling symbolic link still counts as a name.
bool named(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void* op_init(fuse_conn_info*, fuse_config* cfg) {
    // No kernel caches of names or attributes: a cut changes them behind the kernel's back.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    // Inode numbers come from BACKING, so a file keeps its number when it is renamed.
    cfg->use_ino = 1;
    // An unlink of an open file reaches op_unlink at once; otherwise libfuse would rename the file
    // to a hidden name, a change the caller never made.
    cfg->hard_remove = 1;
    cfg->nullpath_ok = 1;
    cfg->kernel_cache = 0;
    return nullptr;
}

// With nullpath_ok, an operation given a file handle gets no path.
bool is_control(const char* path, const fuse_file_info* fi) {
    return fi != nullptr ? fi->fh == control_handle : control_path == path;
}

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (is_control(path, fi)) {
        *st = {};
        // No file stands behind the control path, so its attributes are made up here, with a size
        // of 0.
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        return 0;
    }
    int r = fi != nullptr ? ::fstat(fd_of(fi), st) : ::lstat(real(path).c_str(), st);
    if (r != 0) {
        return failed();
    }
    // A file restored by a cut carries the ctime of the restoration; this puts the durable one in
    // its place.
    state().present(*st);
    return 0;
}

int op_access(const char* path, int mask) {
    if (control_path == path) {
        return 0;
    }
    return ::faccessat(AT_FDCWD, real(path).c_str(), mask, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : failed();
}

int op_readlink(const char* path, char* buf, size_t size) {
    // readlink writes no terminator, so a byte is held back for it: with a size of 10, at most 9
    // bytes are read and buf[9] is still in range.
    auto n = ::readlink(real(path).c_str(), buf, size - 1);
    if (n < 0) {
        return failed();
    }
    buf[n] = '\0';
    return 0;
}

int op_mkdir(const char* path, mode_t mode) {
    return guarded([&] {
        // The listing has to be taken while the new name is absent; taken after mkdir, it would
        // count the directory as durable.
        state().before_name_change(parent_of(path));
        return ::mkdir(real(path).c_str(), mode) == 0 ? 0 : failed();
    });
}

int op_unlink(const char* path) {
    return guarded([&] {
        // Answers a missing name before a listing is taken and before before_unlink would throw on
        // it.
        if (!named(real(path))) {
            return -ENOENT;
        }
        state().before_name_change(parent_of(path));
        // Gives the inode a link in the attic while there is still a name to link from.
        state().before_unlink(real(path));
        return ::unlink(real(path).c_str()) == 0 ? 0 : failed();
    });
}

int op_rmdir(const char* path) {
    return guarded([&] {
        if (!named(real(path))) {
            return -ENOENT;
        }
        state().before_name_change(parent_of(path));
        // The directory is moved to the attic, not deleted, so a cut can rename the same inode
        // back.
        return state().remove_directory(real(path));
    });
}

int op_symlink(const char* target, const char* path) {
    return guarded([&] {
        state().before_name_change(parent_of(path));
        return ::symlink(target, real(path).c_str()) == 0 ? 0 : failed();
    });
}

int op_rename(const char* from, const char* to, unsigned int flags) {
    // An exchange of two names, for one, is turned down before anything is recorded.
    if ((flags & ~RENAME_NOREPLACE) != 0) {
        return -EINVAL;
    }
    return guarded([&] {
        auto source = real(from);
        auto target = real(to);
        if (!named(source)) {
            return -ENOENT;
        }
        struct stat old {};
        bool replaces = ::lstat(target.c_str(), &old) == 0;
        // Checked by hand because the plain rename() below replaces silently. With one thread, no
        // other request can create the target in between.
        if (replaces && (flags & RENAME_NOREPLACE) != 0) {
            return -EEXIST;
        }
        // Both parents may lose or gain a name. If they are the same directory, the second call
        // finds the first one's listing and does nothing.
        state().before_name_change(source.parent_path());
        state().before_name_change(target.parent_path());
        // A rename can change the ctime of what it moves, so the old one is noted first.
        state().before_relink(source);
        if (replaces && S_ISDIR(old.st_mode)) {
            struct stat moved {};
            ::lstat(source.c_str(), &moved);
            // rename() would refuse this too, but only after the target had been moved to the
            // attic.
            if (!S_ISDIR(moved.st_mode)) {
                return -EISDIR;
            }
            // The replaced empty directory goes to the attic, where a cut finds it again.
            if (int r = state().remove_directory(target); r != 0) {
                // With ENOTEMPTY, for example, the target is still in place and the source has not
                // moved.
                return r;
            }
        } else if (replaces) {
            // rename() is about to drop the target's name, so its inode is kept as for an unlink.
            state().before_unlink(target);
        }
        return ::rename(source.c_str(), target.c_str()) == 0 ? 0 : failed();
    });
}

int op_link(const char* from, const char* to) {
    return guarded([&] {
        state().before_name_change(parent_of(to));
        // The source keeps its name, but a new link changes its inode's ctime.
        state().before_relink(real(from));
        return ::link(real(from).c_str(), real(to).c_str()) == 0 ? 0 : failed();
    });
}

int op_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    return guarded([&] {
        if (fi != nullptr) {
            // Takes the attributes from before the change, so the undo record holds the old mode.
            state().before_attributes(fstat_of(fd_of(fi)));
            return ::fchmod(fd_of(fi), mode) == 0 ? 0 : failed();
        }
        state().before_attributes(lstat_of(real(path)));
        return ::chmod(real(path).c_str(), mode) == 0 ? 0 : failed();
    });
}

int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    if (fi != nullptr) {
        return ::fchown(fd_of(fi), uid, gid) == 0 ? 0 : failed();
    }
    return ::lchown(real(path).c_str(), uid, gid) == 0 ? 0 : failed();
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
    // A shell's > redirection truncates the control file before writing to it, so this has to
    // succeed.
    if (is_control(path, fi)) {
        return 0;
    }
    return guarded([&] {
        // Without a handle, a descriptor is opened for this call alone, readable because
        // before_resize saves the bytes about to go.
        int fd = fi != nullptr ? fd_of(fi) : ::open(real(path).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            return failed();
        }
        state().before_resize(fd, size);
        int r = ::ftruncate(fd, size) == 0 ? 0 : failed();
        if (fi == nullptr) {
            ::close(fd);
        }
        return r;
    });
}

// Files are opened read-write whatever the caller asked (root may), so that a write can read
// the bytes it replaces; appends come with their offsets from the kernel.
int backing_flags(int flags) {
    // On Linux, pwrite to an O_APPEND descriptor ignores its offset. O_TRUNC would drop the old
    // bytes before op_open could save them. op_create puts O_CREAT and O_EXCL back itself.
    flags &= ~(O_APPEND | O_TRUNC | O_CREAT | O_EXCL);
    // O_WRONLY | O_APPEND comes out as O_RDWR | O_CLOEXEC, while O_RDONLY keeps its access mode.
    if ((flags & O_ACCMODE) == O_WRONLY) {
        flags = (flags & ~O_ACCMODE) | O_RDWR;
    }
    return flags | O_CLOEXEC;
}

int op_open(const char* path, fuse_file_info* fi) {
    if (control_path == path) {
        fi->fh = control_handle;
        // Bypasses the page cache, so a command goes to op_write within the caller's own write.
        fi->direct_io = 1;
        return 0;
    }
    return guarded([&] {
        int fd = ::open(real(path).c_str(), backing_flags(fi->flags));
        if (fd < 0) {
            return failed();
        }
        // The kernel leaves a truncating open's truncation to the file system.
        if ((fi->flags & O_TRUNC) != 0) {
            state().before_resize(fd, 0);
            if (::ftruncate(fd, 0) != 0) {
                // Saved because close() may overwrite errno.
                int error = errno;
                ::close(fd);
                return -error;
            }
        }
        fi->fh = static_cast<std::uint64_t>(fd);
        return 0;
    });
}

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
    return guarded([&] {
        state().before_name_change(parent_of(path));
        // The first write makes the undo record, with a durable size of 0. Create a file, write 10
        // bytes and flush only the directory, and a cut leaves the name with an empty file.
        int fd = ::open(real(path).c_str(), backing_flags(fi->flags) | O_CREAT | (fi->flags & O_EXCL), mode);
        if (fd < 0) {
            return failed();
        }
        fi->fh = static_cast<std::uint64_t>(fd);
        return 0;
    });
}

int op_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    if (fi->fh == control_handle) {
        // Reads as end of file.
        return 0;
    }
    auto n = ::pread(fd_of(fi), buf, size, offset);
    return n < 0 ? failed() : static_cast<int>(n);
}

int control(std::string_view command) {
    // "echo cut" sends "cut\n", which has to match "cut".
    while (!command.empty() && (command.back() == '\n' || command.back() == ' ')) {
        command.remove_suffix(1);
    }
    if (command == "cut") {
        state().cut();
    } else if (command == "sync") {
        state().sync_all();
    } else {
        return -EINVAL;
    }
    return 0;
}

int op_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    return guarded([&] {
        if (fi->fh == control_handle) {
            // Each write is taken as a whole command and its offset is ignored, so a command split
            // over two writes is not recognised.
            int r = control(std::string_view(buf, size));
            // Reports the full size, stripped newline included, or the writer would send the rest
            // as another command.
            return r == 0 ? static_cast<int>(size) : r;
        }
        state().before_write(fd_of(fi), offset, size);
        size_t done = 0;
        while (done < size) {
            // pwrite may write less than asked: if 3 of 10 bytes go out, the next round sends 7
            // from buf + 3 to offset + 3.
            auto n = ::pwrite(fd_of(fi), buf + done, size - done, offset + static_cast<off_t>(done));
            if (n < 0) {
                return failed();
            }
            done += static_cast<size_t>(n);
        }
        return static_cast<int>(size);
    });
}

int op_statfs(const char*, struct statvfs* st) { return ::statvfs(mount_->backing.c_str(), st) == 0 ? 0 : failed(); }

// A close makes nothing durable, so there is nothing to record.
int op_flush(const char*, fuse_file_info*) { return 0; }

int op_release(const char*, fuse_file_info* fi) {
    if (fi->fh != control_handle) {
        ::close(fd_of(fi));
    }
    return 0;
}

// The backing directory is only ever read back by a cut on this machine, so nothing is flushed
// to its disk: the flush is recorded, which is all the model needs.
int op_fsync(const char*, int datasync, fuse_file_info* fi) {
    if (fi->fh == control_handle) {
        return 0;
    }
    return guarded([&] {
        // fdatasync covers data and size, while an earlier mode and times can still come back in a
        // cut; fsync covers them all.
        state().file_synced(fd_of(fi), datasync != 0 ? VolatileState::Flush::data : VolatileState::Flush::all);
        return 0;
    });
}

int op_opendir(const char* path, fuse_file_info* fi) {
    int fd = ::open(real(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return failed();
    }
    // Stays open until op_releasedir: op_readdir lists from it and op_fsyncdir identifies the
    // directory by it.
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int op_readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
    // closedir() closes the descriptor it was given, so it gets a duplicate. Both share one read
    // position, hence the rewind: a second listing would otherwise start where the first ended.
    DIR* stream = ::fdopendir(::dup(fd_of(fi)));
    if (stream == nullptr) {
        return failed();
    }
    ::rewinddir(stream);
    while (auto* entry = ::readdir(stream)) {
        struct stat st {};
        st.st_ino = entry->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        // Offset 0 means the whole directory is handed over in one call; a nonzero result means no
        // more can be taken.
        if (fill(buf, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) {
            break;
        }
    }
    ::closedir(stream);
    return 0;
}

int op_releasedir(const char*, fuse_file_info* fi) {
    ::close(fd_of(fi));
    return 0;
}

int op_fsyncdir(const char*, int, fuse_file_info* fi) {
    return guarded([&] {
        state().directory_synced(fd_of(fi));
        return 0;
    });
}

int op_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
    return guarded([&] {
        if (fi != nullptr) {
            state().before_attributes(fstat_of(fd_of(fi)));
            return ::futimens(fd_of(fi), tv) == 0 ? 0 : failed();
        }
        // Symbolic links come here too: before_attributes passes over them, and the call below
        // sets the link's own times.
        state().before_attributes(lstat_of(real(path)));
        return ::utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : failed();
    });
}

int op_fallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
    if (mode != 0) {
        return -EOPNOTSUPP;
    }
    return guarded([&] {
        // Growth loses no bytes, but the call also notes the old size: if a durable 100 bytes grow
        // to 4096, a cut truncates back to 100.
        state().before_resize(fd_of(fi), offset + length);
        return ::posix_fallocate(fd_of(fi), offset, length) == 0 ? 0 : -EIO;
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s BACKING ATTIC MOUNTPOINT\n", argv[0]);
        return 2;
    }
    // BACKING and ATTIC have to be on one file system, since inodes pass between them by hard link
    // and rename. Absolute paths hold even if the working directory changes.
    Mount mount{fs::absolute(argv[1]), std::make_unique<VolatileState>(fs::absolute(argv[1]), fs::absolute(argv[2]))};
    mount_ = &mount;

    fuse_operations ops{};
    ops.init = op_init;
    ops.getattr = op_getattr;
    ops.access = op_access;
    ops.readlink = op_readlink;
    ops.mkdir = op_mkdir;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.symlink = op_symlink;
    ops.rename = op_rename;
    ops.link = op_link;
    ops.chmod = op_chmod;
    ops.chown = op_chown;
    ops.truncate = op_truncate;
    ops.open = op_open;
    ops.create = op_create;
    ops.read = op_read;
    ops.write = op_write;
    ops.statfs = op_statfs;
    ops.flush = op_flush;
    ops.release = op_release;
    ops.fsync = op_fsync;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.releasedir = op_releasedir;
    ops.fsyncdir = op_fsyncdir;
    ops.utimens = op_utimens;
    ops.fallocate = op_fallocate;

    // fuse_main takes char* arguments, so these strings are writable locals that outlive the call.
    std::string program = argv[0];
    std::string mountpoint = argv[3];
    std::string foreground = "-f";
    // One thread keeps a handler's bookkeeping and the change it belongs to together; no handler
    // takes a lock.
    std::string single = "-s";
    std::string option = "-o";
    std::string options = "fsname=powercut,subtype=powercut";
    char* args[] = {program.data(), mountpoint.data(), foreground.data(), single.data(), option.data(), options.data()};
    // The count has to match args. The call blocks until the unmount, which keeps mount alive for
    // the handlers.
    return fuse_main(6, args, &ops, nullptr);
}
