#include "engine/filesystem_content.h"

#include "async/cooperator.h"
#include "grid/hashutil.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace cedar::engine {

namespace {

// One chunk is also one step of the cooperative copy in `prepare`, so a larger value holds the
// loop thread longer per step. A file of 2.5 MiB normally takes three chunks and a fourth call
// that finds the end.
constexpr std::size_t copy_chunk_size = 1 << 20;

// Attempts at a fresh random name before giving up; a clash is already unlikely once.
constexpr int name_attempts = 16;

// Takes the code as a value, for callers that hold a returned error or choose one themselves,
// where errno may say something else.
[[noreturn]] void throw_code(int code, std::string_view what, const std::filesystem::path& path1,
                             const std::filesystem::path& path2 = {}) {
    throw std::filesystem::filesystem_error(std::string(what), path1, path2,
                                            std::error_code(code, std::generic_category()));
}

// Whether a rename can take an entry from one directory to the other: both lie on the same
// mount (the same filesystem reached through two mounts still refuses a rename).
bool same_mount(int dir_a, int dir_b) {
    struct statx a {};
    struct statx b {};
    // A failed query counts as different mounts: that costs a copy, whereas a wrong yes would lead
    // to a rename that fails.
    if (::statx(dir_a, "", AT_EMPTY_PATH, STATX_MNT_ID, &a) != 0 ||
        ::statx(dir_b, "", AT_EMPTY_PATH, STATX_MNT_ID, &b) != 0) {
        return false;
    }
    // A kernel that does not report mount ids leaves the bit out of the returned mask; the id
    // fields then mean nothing and the device numbers decide.
    if ((a.stx_mask & b.stx_mask & STATX_MNT_ID) != 0) {
        return a.stx_mnt_id == b.stx_mnt_id;
    }
    return a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor;
}

fs::UniqueFd open_regular_file(const fs::EntryAt& entry) {
    int fd = ::openat(entry.dir_fd(), entry.name().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fs::throw_errno("cannot open", entry.path());
    }
    return fs::UniqueFd(fd);
}

// Copies the next chunk; false once the source is exhausted.
bool copy_chunk(int from, int to, fs::ChunkBuffer& buffer, const std::filesystem::path& from_path,
                const std::filesystem::path& to_path) {
    ssize_t n = 0;
    do {
        n = ::read(from, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        fs::throw_errno("cannot read", from_path);
    }
    if (n == 0) {
        return false;
    }
    write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)), to_path);
    return true;
}

// Runs before the content is placed, so that a write error the kernel reports late surfaces before
// the target's name refers to the copy.
void flush(int fd, const std::filesystem::path& path) {
    if (::fsync(fd) != 0) {
        fs::throw_errno("cannot flush", path);
    }
}

void set_fd_times(int fd, std::int64_t seconds, const std::filesystem::path& path) {
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    if (::futimens(fd, times) != 0) {
        fs::throw_errno("cannot set times of", path);
    }
}

// Unnamed files are named through /proc; without it they cannot be linked into place.
bool can_link_unnamed_files() { return ::access("/proc/self/fd", X_OK) == 0; }

// Links the unnamed file `fd` as `name` in `dir`. Returns 0 or the errno (EEXIST when taken).
int link_unnamed(int fd, int dir, const std::string& name) {
    auto proc_path = fmt::format("/proc/self/fd/{}", fd);
    // The entry under /proc is itself a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the
    // open file rather than that entry.
    return ::linkat(AT_FDCWD, proc_path.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

fs::UniqueFd duplicate(int fd, const std::filesystem::path& path) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        fs::throw_errno("cannot duplicate descriptor of", path);
    }
    return fs::UniqueFd(copy);
}

}  // namespace

bool already_in_place(const std::filesystem::path& path, const fs::PathInfo& local,
                      const std::optional<std::filesystem::path>& staged) {
    if (!staged) {
        return !local.exists;
    }
    if (!local.state || !local.state->size) {
        return false;
    }
    std::error_code ec;
    const auto staged_size = std::filesystem::file_size(*staged, ec);
    // The cheap size comparison comes first, so that contents are read only when they could be
    // equal. A staged file whose size cannot be read counts as different.
    if (ec || static_cast<std::int64_t>(staged_size) != *local.state->size) {
        return false;
    }
    // Only read, to compare: nothing is written through this path.
    std::ifstream a(path, std::ios::binary);
    std::ifstream b(*staged, std::ios::binary);
    std::vector<char> x(64 * 1024), y(64 * 1024);
    // The last, short read sets both eof and fail, which ends the loop. With 100000 bytes the
    // first pass compares 65536 and the second 34464; with exactly 65536 a second pass reads
    // nothing and meets the end. A stream that failed to open skips the loop without eof, so the
    // result is false.
    while (a && b) {
        a.read(x.data(), static_cast<std::streamsize>(x.size()));
        b.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (a.gcount() != b.gcount() || !std::equal(x.begin(), x.begin() + a.gcount(), y.begin())) {
            return false;
        }
    }
    return a.eof() && b.eof();
}

int rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to, Replace replace) {
    if (replace == Replace::yes) {
        return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
    }
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // EINVAL comes from a filesystem without the flag and ENOSYS from a kernel without the call.
    // Other errors, EEXIST among them, are real answers and must not reach the fallback.
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // A filesystem that cannot refuse to replace: look first. Only there can an entry that
    // appears between the look and the rename be replaced.
    struct stat st {};
    // Without following links, so that a dangling link at `to` also counts as an existing entry.
    if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return EEXIST;
    }
    return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
}

std::string random_snaptmp_name() {
    unsigned char bytes[8];
    ::randombytes_buf(bytes, sizeof bytes);
    // Eight bytes give 16 hex digits, the form that the start-up handling in crash_leftovers.h
    // recognises as a temporary copy and removes. The length and the suffix must stay in step with
    // it.
    return grid::to_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes)) + ".snaptmp";
}

void write_all(int fd, std::string_view data, const std::filesystem::path& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fs::throw_errno("cannot write", path);
        }
        // A write may take only part of the data; the rest goes into the next round.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

asio::awaitable<PlaceableContent> PlaceableContent::prepare(fs::EntryAt source, const fs::EntryAt& target) {
    PlaceableContent content(std::move(source));
    if (same_mount(content.named_->dir_fd(), target.dir_fd())) {
        co_return std::move(content);
    }
    int fd = -1;
    if (can_link_unnamed_files()) {
        fd = ::openat(target.dir_fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            fs::throw_errno("cannot create a file in", target.dir_path());
        }
    }
    if (fd < 0) {
        content.needs_copy_ = true;
        co_return std::move(content);
    }
    content.unnamed_.reset(fd);
    content.unnamed_path_ = target.path();
    auto from = open_regular_file(*content.named_);
    fs::ChunkBuffer buffer(copy_chunk_size);
    async::Cooperator cooperator(co_await asio::this_coro::executor);
    co_await cooperator.run([&] {
        return copy_chunk(from.get(), fd, buffer, content.named_->path(), content.unnamed_path_);
    });
    content.original_ = std::move(content.named_);
    content.named_.reset();
    co_return std::move(content);
}

// The source is emptied explicitly because moving an optional or a bool leaves it set. Otherwise
// the destructor of the moved-from object could unlink the temporary copy that the new object is
// about to place.
PlaceableContent::PlaceableContent(PlaceableContent&& other) noexcept
    : named_(std::exchange(other.named_, std::nullopt)),
      unnamed_(std::move(other.unnamed_)),
      unnamed_path_(std::move(other.unnamed_path_)),
      original_(std::exchange(other.original_, std::nullopt)),
      needs_copy_(std::exchange(other.needs_copy_, false)),
      named_is_copy_(std::exchange(other.named_is_copy_, false)),
      placed_(std::exchange(other.placed_, false)) {}

// A staged file that was not placed is left alone, since `named_is_copy_` is false for it. An
// unnamed copy needs no unlink: the kernel frees it when its descriptor closes.
PlaceableContent::~PlaceableContent() {
    // Our own temporary copy must not stay in the folder, where a scan would take it for a
    // new file. A failure here has nowhere to go.
    if (named_is_copy_ && !placed_ && named_) {
        ::unlinkat(named_->dir_fd(), named_->name().c_str(), 0);
    }
}

void PlaceableContent::materialise(const fs::EntryAt& target) {
    if (!needs_copy_) {
        return;
    }
    auto from = open_regular_file(*named_);
    fs::UniqueFd to;
    std::string name;
    for (int attempt = 0; !to && attempt < name_attempts; ++attempt) {
        name = random_snaptmp_name();
        int fd = ::openat(target.dir_fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            fs::throw_errno("cannot create", target.dir_path() / name);
        }
        to.reset(fd);
    }
    if (!to) {
        throw_code(EEXIST, "cannot find a fresh name in", target.dir_path());
    }
    fs::EntryAt copy(duplicate(target.dir_fd(), target.dir_path()), target.dir_path(), name);
    original_ = std::move(named_);
    named_ = std::move(copy);
    named_is_copy_ = true;
    needs_copy_ = false;
    fs::ChunkBuffer buffer(copy_chunk_size);
    while (copy_chunk(from.get(), to.get(), buffer, original_->path(), named_->path())) {
    }
    if (times_) {
        set_fd_times(to.get(), *times_, named_->path());
    }
    flush(to.get(), named_->path());
    to.close(named_->path());
}

asio::awaitable<void> PlaceableContent::make_durable(PlacementFlush& flushes, std::optional<std::int64_t> seconds) {
    if (needs_copy_) {
        times_ = seconds;
        co_return;
    }
    // The times are flushed with the content: the folder database records them as the placed
    // file's state, and a power loss that kept the record but undid the times would make the
    // next scan publish the file as a local change (or a conflict). Nothing is renamed into
    // place before this flush, so a placed file never turns out empty after a power loss.
    if (named_) {
        auto fd = open_regular_file(*named_);
        if (seconds) set_fd_times(fd.get(), *seconds, named_->path());
        co_await flushes.flush_file(std::move(fd), named_->path());
    } else {
        if (seconds) set_fd_times(unnamed_.get(), *seconds, unnamed_path_);
        co_await flushes.flush_file(duplicate(unnamed_.get(), unnamed_path_), unnamed_path_);
    }
}

fs::PathState PlaceableContent::probe() const {
    auto info = named_ ? named_->info() : fs::get_pathinfo_of(unnamed_.get(), unnamed_path_);
    // `place` does not check what kind of entry it moves, so content that is not a regular file is
    // refused here, before it gets the target's name.
    if (!info.state) {
        throw_code(EINVAL, "the content to place is not a regular file",
                   named_ ? named_->path() : unnamed_path_);
    }
    return *info.state;
}

bool PlaceableContent::place(const fs::EntryAt& target, Replace replace) {
    if (named_) {
        int error = rename_at(named_->dir_fd(), named_->name(), target.dir_fd(), target.name(), replace);
        // With Replace::yes an EEXIST is a genuine failure, which rename may report for a
        // directory that is not empty, so it falls through to the throw.
        if (error == EEXIST && replace == Replace::no) {
            return false;
        }
        if (error != 0) {
            throw_code(error, "cannot move", named_->path(), target.path());
        }
        placed_ = true;
        return true;
    }
    if (replace == Replace::no) {
        // Linking fails on an existing name by itself, so keeping the entry needs no separate look
        // beforehand.
        int error = link_unnamed(unnamed_.get(), target.dir_fd(), target.name());
        if (error == EEXIST) {
            return false;
        }
        if (error != 0) {
            throw_code(error, "cannot link", target.path());
        }
        placed_ = true;
        return true;
    }
    // A link cannot replace an entry: name the copy beside the target, then rename it over.
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        auto name = random_snaptmp_name();
        int error = link_unnamed(unnamed_.get(), target.dir_fd(), name);
        if (error == EEXIST) {
            continue;
        }
        if (error != 0) {
            throw_code(error, "cannot link", target.dir_path() / name);
        }
        // Both names are in the same directory, so this rename cannot cross a mount. On failure
        // the temporary name is removed, while `error` keeps the code for the message.
        error = rename_at(target.dir_fd(), name, target.dir_fd(), target.name(), Replace::yes);
        if (error != 0) {
            ::unlinkat(target.dir_fd(), name.c_str(), 0);
            throw_code(error, "cannot move", target.dir_path() / name, target.path());
        }
        placed_ = true;
        return true;
    }
    throw_code(EEXIST, "cannot find a fresh name in", target.dir_path());
}

// When `place` returned false, `placed_` is still unset and the staged file stays, so the content
// is not lost.
void PlaceableContent::discard_original() {
    // The new content is in place; a staged original that cannot be removed only wastes space
    // in the stash, and the next download of the same content truncates it anyway.
    if (placed_ && original_) {
        ::unlinkat(original_->dir_fd(), original_->name().c_str(), 0);
    }
}

}  // namespace cedar::engine
