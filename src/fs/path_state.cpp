/*
 * Turns stat results into PathInfo and converts between seconds and nanoseconds. get_pathinfo runs
 * lstat and hands the result to pathinfo_of, which sets at most one kind flag and fills the state
 * for regular files.
 */
#include "fs/path_state.h"

#include <cerrno>
#include <cmath>
#include <sys/stat.h>
#include <system_error>

namespace cedar::fs {

namespace {

// The operating system's time as floating-point seconds, the way it is handed to every
// comparison of modification times.
double timespec_seconds(const struct timespec& ts) {
    // Around 1.7e9 seconds neighbouring doubles lie about 238 ns apart, so the result can differ
    // from the kernel's exact nanoseconds. Exact integer arithmetic here would no longer match
    // states already stored.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

PathInfo get_pathinfo(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return PathInfo{};
        }
        throw std::filesystem::filesystem_error("cannot inspect path", path,
                                                std::error_code(errno, std::generic_category()));
    }
    return pathinfo_of(st);
}

PathInfo pathinfo_of(const struct stat& st) {
    PathInfo info;
    info.exists = true;
    if (S_ISREG(st.st_mode)) {
        info.is_file = true;
        info.state = PathState{
            static_cast<std::int64_t>(st.st_size),
            seconds_to_ns(timespec_seconds(st.st_mtim)),
            seconds_to_ns(timespec_seconds(st.st_ctim)),
        };
    } else if (S_ISDIR(st.st_mode)) {
        info.is_dir = true;
    } else if (S_ISLNK(st.st_mode)) {
        info.is_link = true;
    }
    // A device, socket or pipe gets here with only `exists` set.
    return info;
}

std::int64_t seconds_to_ns(double seconds) {
    return static_cast<std::int64_t>(std::trunc(seconds * 1000000000.0));
}

// Seconds must stay within about ±9.2e9, or the nanoseconds do not fit in 64 bits; the overload
// above has the same limit.
std::int64_t seconds_to_ns(std::int64_t seconds) { return seconds * 1000000000; }

std::optional<std::int64_t> ns_to_seconds(std::optional<std::int64_t> ns) {
    if (!ns) {
        return std::nullopt;
    }
    // Division truncates toward zero, so a negative value with a remainder needs one less:
    // -1500000000 gives -1, then -2, while -2000000000 stays at -2.
    std::int64_t q = *ns / 1000000000;
    if (*ns % 1000000000 != 0 && *ns < 0) {
        --q;
    }
    return q;
}

std::optional<double> ns_to_seconds_float(std::optional<std::int64_t> ns) {
    if (!ns) {
        return std::nullopt;
    }
    return static_cast<double>(*ns) / 1000000000.0;
}

}  // namespace cedar::fs
