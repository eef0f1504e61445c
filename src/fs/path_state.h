// The three numbers by which the system decides that a local file changed, the probe that
// produces them, and the conversions between stored nanoseconds and clock seconds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace cedar::fs {

// Any field may be null: the folder database records an all-null state for a path whose
// current version is a deletion. Equal exactly when all three fields are equal.
struct PathState {
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> mtime_ns;
    std::optional<std::int64_t> ctime_ns;

    friend bool operator==(const PathState&, const PathState&) = default;
};

struct PathInfo {
    bool is_dir = false;
    bool is_file = false;  // a regular file
    bool is_link = false;  // a symbolic link, whatever it points to
    bool exists = false;
    std::optional<PathState> state;  // present exactly when is_file
};

// The path information that the result of lstat/fstat describes.
PathInfo pathinfo_of(const struct stat& st);

// Probes the entry itself without following a final symbolic link. Only "no such file or
// directory" means missing; every other failure is thrown as std::filesystem::filesystem_error.
PathInfo get_pathinfo(const std::filesystem::path& path);

// Seconds to nanoseconds: multiplied in double precision, then truncated toward zero. Every
// stored path state goes through this, so a state recomputed for an untouched file compares
// equal to the stored one.
std::int64_t seconds_to_ns(double seconds);
std::int64_t seconds_to_ns(std::int64_t seconds);

// Nanoseconds to whole seconds, rounded toward negative infinity.
std::optional<std::int64_t> ns_to_seconds(std::optional<std::int64_t> ns);
std::optional<double> ns_to_seconds_float(std::optional<std::int64_t> ns);

}  // namespace cedar::fs
