// `add`, `list` and `leave`: folder management through the running daemon. The parts that do
// not need the daemon (printing a folder listing, reporting a failed leave) are here so that
// they can be checked on their own.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

namespace cedar::cli {

// The listing of `list` for the daemon's answer (folder name to details, in its order).
void print_folder_list(std::ostream& out, const nlohmann::ordered_json& folders, bool json,
                       bool include_secret_information);

// What `leave` prints on the error stream when the daemon refuses: the error's text, the
// hint for a folder created on this device (409), and one line per directory in "details".
void print_leave_failure(std::ostream& err, const std::string& error_text, int code,
                         const nlohmann::ordered_json& body);

}  // namespace cedar::cli
