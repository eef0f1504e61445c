// What a power cut would take away from a pass-through file system, and the cut itself.
//
// Every change goes through to the backing directory at once, so every reader sees it as on
// any file system. Before a change that is not durable yet, this class keeps what the change
// replaces: the old bytes of a file, the listing a directory had at its last flush, a link to
// a file that is being unlinked or replaced. `cut` puts all of it back, so that afterwards
// the backing directory holds exactly the durable state and nothing else.
//
// The model of durability (no kinder than POSIX):
//  - A file's data and size are durable once the file is fsynced or fdatasynced, its mode and
//    times once it is fsynced. Nothing else makes them durable: closing it does not, and sync_file_range
//    never reaches a FUSE server at all (the kernel handles it in its own cache), which
//    matches its manual page promising nothing after a crash.
//  - A name made, removed or replaced in a directory (create, mkdir, symlink, link, unlink,
//    rmdir, either end of a rename) is durable once that directory is fsynced. A file's own
//    fsync does not make its name durable, and a rename between two directories is durable
//    at each end separately: with only one of them flushed the file ends in both places, or
//    in neither.
//  - A cut reverts each file to what its last flush made durable: a file named durably but
//    never flushed is empty, a directory flushed in its parent but not itself is empty. Data
//    is never torn below the durable size, as with a journalled file system's ordered mode.
//
// Restoring a file changes its ctime in the backing directory; `present` reports the ctime
// the file had at its durable point instead, as a real file system would after a power cut
// (programs compare ctimes to see whether a file changed).
//
// Single-threaded: the FUSE server runs its loop on one thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace cedar::powercut {

class VolatileState {
public:
    // `attic` is an empty directory on the same file system as `backing` (files being
    // unlinked are kept there by a hard link until their removal is durable), outside it.
    VolatileState(std::filesystem::path backing, std::filesystem::path attic);

    // Before writing `size` bytes at `offset` of the regular file open as `fd` (readable).
    void before_write(int fd, off_t offset, std::size_t size);
    // Before changing the size of the regular file open as `fd` to `size`.
    void before_resize(int fd, off_t size);
    // Before changing the mode or times of the file `st` describes.
    void before_attributes(const struct stat& st);
    // Before a name in directory `dir` (backing path) is made, removed or replaced.
    void before_name_change(const std::filesystem::path& dir);
    // Before `path` (backing path, not a directory) loses its name by unlink or rename: it
    // is kept in the attic while the name it loses is durable.
    void before_unlink(const std::filesystem::path& path);
    // Before `path` gets another name (link) or a new one (rename).
    void before_relink(const std::filesystem::path& path);
    // Removes the empty directory `path` from its parent by moving it into the attic, where
    // a cut finds it again (and where its inode number is not reused). Fails like rmdir.
    int remove_directory(const std::filesystem::path& path);

    enum class Flush { all, data };
    void file_synced(int fd, Flush flush);
    void directory_synced(int fd);
    // Makes everything durable (a machine left running long enough writes all back).
    void sync_all();
    // Puts back everything not durable. The caller has stopped every process using the file
    // system first; the backing directory then holds the durable state.
    void cut();

    // Adjusts what getattr reports for a file that a cut restored (its durable ctime).
    void present(struct stat& st) const;

private:
    struct Entry {
        ino_t ino;
        mode_t mode;
    };
    using Listing = std::map<std::string, Entry>;
    struct FileUndo {
        off_t durable_size;
        mode_t mode;
        timespec atime;
        timespec mtime;
        // Old bytes in the order they were overwritten; put back in reverse.
        std::vector<std::pair<off_t, std::string>> saved;
    };
    struct RestoredCtime {
        timespec after_restore;
        timespec durable;
    };

    FileUndo& undo_for(int fd);
    void remember_ctime(const struct stat& st);
    void clear_attic();

    // Cut steps.
    void restore_data();
    void restore_directory(const std::filesystem::path& dir, std::set<ino_t>& placed);
    std::filesystem::path locate(ino_t ino);
    void index_tree();
    void touched(const struct stat& st);

    std::filesystem::path backing_;
    std::filesystem::path attic_;
    std::filesystem::path limbo_;
    std::map<ino_t, FileUndo> files_;
    // The durable listing of every directory with a name change since its last flush.
    std::map<ino_t, Listing> directories_;
    // Each changed inode's ctime at its durable point.
    std::map<ino_t, timespec> durable_ctimes_;
    std::set<ino_t> in_attic_;
    std::map<ino_t, RestoredCtime> restored_;

    // During a cut: where each inode is now, and which inodes it restored.
    std::map<ino_t, std::filesystem::path> where_;
    std::set<ino_t> touched_;
    int limbo_count_ = 0;
};

}  // namespace cedar::powercut
