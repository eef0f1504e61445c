// `resolve`, `history` and `restore`, and the hint the status shows for a conflicted file.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace cedar::cli {

// "cedar-folder resolve --folder {folder} {relpath} --keep mine", each argument quoted for a
// POSIX shell when it needs it, so that it can be pasted as it is.
std::string resolve_command_hint(const std::string& folder, const std::string& relpath);

// What `status` shows for the answer of the conflicts route: for each conflicted file, the
// participants it conflicts with and the command that resolves it (keeping this device's
// version, or, as the line says, theirs or both); nothing when no file is conflicted.
std::string conflicts_text(const std::string& folder, const nlohmann::ordered_json& conflicts);

// `text` as one word of a POSIX shell command line.
std::string shell_quoted(const std::string& text);

}  // namespace cedar::cli
