// `add`, `list`, `leave` and `accept-root`: folder management through the running daemon. The
// parts that do not need the daemon (printing a folder listing, reporting a failed leave) are
// here so that they can be checked on their own.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

namespace cedar::cli {

// How `list` prints: the daemon's answer as indented JSON, or a text block per folder.
enum class ListFormat { text, json };
// Whether the text listing shows the author's private key and the folder's capabilities.
enum class SecretInformation { hide, include };

// The listing of `list` for the daemon's answer (folder name to details, in its order).
void print_folder_list(std::ostream& out, const nlohmann::ordered_json& folders, ListFormat format,
                       SecretInformation secrets);

// What `leave` prints on the error stream when the daemon refuses: the error's text, the
// hint for a folder created on this device (409), and one line per directory in "details".
void print_leave_failure(std::ostream& err, const std::string& error_text, int code,
                         const nlohmann::ordered_json& body);

}  // namespace cedar::cli
