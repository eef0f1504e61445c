// Relpaths: the names of entries inside a synchronised folder, "/" between their components, as
// the folder database, the grid and the API carry them. Checking a relpath, deriving one from a
// path, and reading one that a user typed all happen here.
//
// Pure text work: nothing here touches the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cedar::fs {

// A relpath refused before anything was touched, or a symbolic link met where a directory of
// the folder was expected. Not an error of the operating system.
class UnsafePathError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The components of `relpath` ("/" between them). Refused with UnsafePathError: an empty text,
// an absolute path, an empty, "." or ".." component (so also a trailing "/"), a NUL byte.
std::vector<std::string> split_relpath(std::string_view relpath);

// The relpath of `path` below `folder`, or null when `path` is not strictly below it. Both are
// compared in lexically normal form; "." and ".." components are resolved first, so
// "folder/a/../../x" is not below "folder".
std::optional<std::string> relpath_below(const std::filesystem::path& folder, const std::filesystem::path& path);

// The components of `given`, a path a user names relative to a folder: empty and "." components
// are dropped and ".." removes the component before it. Null when it leaves the folder (it is
// absolute, or a ".." has nothing left to remove); empty when it names the folder itself.
std::optional<std::vector<std::string>> components_inside(const std::filesystem::path& given);

}  // namespace cedar::fs
