// Name mangling: how a relpath (text with "/" between its segments) becomes the name of an
// entry in a personal directory, and back. Every participant reads the names the others write,
// so both directions are fixed exactly:
//
//   path2cedar: "/" -> "@_", "@" -> "@@", everything else unchanged. No relpath mangles to a
//               name beginning with a single "@", so "@metadata" stays free.
//   cedar2path: read left to right in non-overlapping pairs that begin with "@": "@_" -> "/",
//               "@@" -> "@". An "@" at the end of the name, or followed by a line break ("\n"),
//               stays as it is. An "@" followed by anything else throws InvalidMangledPath.
//
// cedar2path(path2cedar(p)) == p for every text p (any bytes, not only valid UTF-8). The
// reverse does not hold for every name: "a@" and "a@@" both give "a@".
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cedar::engine {

// A name from the disk or from another participant, as a user may read it in a report: bytes
// that are not printable ASCII (and the backslash) as \xNN, cut after `limit` bytes with "...".
std::string displayable_name(std::string_view text, std::size_t limit = std::string_view::npos);

// A personal-directory entry name that does not demangle. A value error. Its text is
//   Invalid escape sequence "'@x'" in 'a@xb'.
// for the name "a@xb": `sequence` is the offending two characters inside single quotes.
class InvalidMangledPath : public std::invalid_argument {
public:
    InvalidMangledPath(std::string path, std::string sequence);

    const std::string& path() const { return path_; }
    const std::string& sequence() const { return sequence_; }

private:
    std::string path_;
    std::string sequence_;
};

std::string path2cedar(std::string_view relpath);
std::string cedar2path(std::string_view name);

// The most components a relpath from another participant may have ("a/b/c" has three). Every
// component but the last becomes a directory here, so without a bound one snapshot could make
// the writer create thousands of nested directories; real trees stay far below it.
inline constexpr std::size_t max_peer_relpath_depth = 128;

// Why a relpath that another participant signed cannot name a file of this folder, or null
// when it can: "is not inside the folder" (empty, absolute, or with an empty, "." or ".."
// component) or "has more than 128 components". The text follows the relpath in a report.
std::optional<std::string> refusal_of_peer_relpath(std::string_view relpath);

}  // namespace cedar::engine
