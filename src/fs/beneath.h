// Reaching an entry named by a relpath below a directory without ever leaving that directory.
//
// Relpaths of a synchronised folder come from other devices and are untrusted, and the folder
// itself may hold symbolic links (put there by the user or by a local process at any moment).
// Joining a relpath to the folder's path and handing the result to the operating system would
// follow such links wherever they point. Instead, `resolve_beneath` walks the relpath one
// component at a time, opening each directory relative to the descriptor of the one before it
// and refusing to follow a symbolic link there. The caller then acts on the final entry through
// the descriptor of the directory that holds it (`renameat`, `unlinkat`, `utimensat`, ...), so a
// directory swapped for a link after the walk cannot redirect the operation either.
//
// Only the root's own path is resolved by the operating system as given: it is the user's
// configured folder, and a link there is the user's choice.
//
// Failures: a relpath that cannot be used, or a walk that meets a symbolic link, throws
// UnsafePathError; a component that exists but is no directory throws NotADirectoryError; any
// other failure of the system is thrown as std::filesystem::filesystem_error (errno, path).
// Blocking system calls; cheap enough for the loop thread.
#pragma once

#include "fs/files.h"
#include "fs/path_state.h"
#include "fs/relpath.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cedar::fs {

// A component of the path exists but is not a directory, so nothing can be placed below it.
// Its text is "Wanted to write a subdir of {path} but it's not a directory".
class NotADirectoryError : public std::runtime_error {
public:
    explicit NotADirectoryError(std::filesystem::path path);

    std::filesystem::path path;
};

// Opens a directory for use as the base of the *at system calls (not for reading its entries).
UniqueFd open_directory(const std::filesystem::path& path);

// One entry: the open directory that holds it and its name there. `path()` is for messages and
// results only; the entry is always reached through the descriptor.
class EntryAt {
public:
    EntryAt(UniqueFd dir, std::filesystem::path dir_path, std::string name);

    int dir_fd() const { return dir_.get(); }
    const std::filesystem::path& dir_path() const { return dir_path_; }
    const std::string& name() const { return name_; }
    std::filesystem::path path() const { return dir_path_ / name_; }

    // Probes the entry itself, exactly as get_pathinfo does (a final link is not followed).
    PathInfo info() const;

private:
    UniqueFd dir_;
    std::filesystem::path dir_path_;
    std::string name_;
};

// Probes `name` inside the open directory `dir_fd`, exactly as get_pathinfo probes a path.
// `path` is for messages only.
PathInfo get_pathinfo_at(int dir_fd, const std::string& name, const std::filesystem::path& path);

// Probes an open file, as get_pathinfo would probe the path it was opened by.
PathInfo get_pathinfo_of(int fd, const std::filesystem::path& path);

// What to do about a directory component that does not exist.
enum class MissingDirectories {
    stop,    // nothing can exist at the relpath: resolve_beneath returns nothing
    create,  // create it (permissions 0777 less the umask, like any new directory)
};

// Walks `relpath`'s directory components below `root` and returns its final entry, which may
// itself be anything (or nothing). Never follows a symbolic link below `root`.
std::optional<EntryAt> resolve_beneath(const std::filesystem::path& root, std::string_view relpath,
                                       MissingDirectories missing);

// As above, starting from the already opened directory `root` (whose path is `root_path`, for
// messages and results): the caller decides which directory is the root, and a path that now
// leads elsewhere cannot change that.
std::optional<EntryAt> resolve_beneath(UniqueFd root, const std::filesystem::path& root_path, std::string_view relpath,
                                       MissingDirectories missing);

// A regular file below a root, opened for reading, or what stands there instead.
struct FileBeneath {
    // The entry as found: nothing (it, or one of its directories, does not exist), a regular
    // file (then `fd` is open on it and the state is the descriptor's), or something else.
    PathInfo info;
    UniqueFd fd;
};

// Opens the regular file at `relpath` below the open directory `root` for reading. No link is
// followed anywhere below `root`, the final entry included: a link met on the way or at the end
// throws UnsafePathError. A directory of the relpath that is missing or is not a directory
// means the file does not exist. Something other than a regular file is not opened.
FileBeneath open_file_beneath(UniqueFd root, const std::filesystem::path& root_path, std::string_view relpath);

}  // namespace cedar::fs
