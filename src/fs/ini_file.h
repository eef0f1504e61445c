// A settings file in INI form, read whole into memory: sections of "option = value" lines.
//
// A section or option may appear more than once; the sections merge and the later value of
// an option wins. A UTF-8 byte-order mark at the start is skipped. Comments start a line with
// ";" or "#", or follow a value after " ;". Names and values are kept exactly as written, with
// surrounding white space removed.
//
// Used for the grove node's "grove.cfg", which the node itself and the daemon both read through
// grid/grove_config.h.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace cedar::fs {

struct IniFile {
    // section -> option -> value
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> sections;

    std::optional<std::string> get(std::string_view section, std::string_view option) const;
};

// Throws std::runtime_error "cannot read {path}" when the file cannot be opened and
// "{path}: syntax error on line {n}" for the first line that is not a section header, an
// option, a comment or blank.
IniFile read_ini_file(const std::filesystem::path& path);

}  // namespace cedar::fs
