// JSON text as the command line prints it: 4 spaces of indentation per level, ": " between
// key and value, one member per line, non-ASCII characters as \u escapes (surrogate pairs
// beyond the BMP), and "{}" / "[]" for empty containers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace cedar::cli {

std::string dump_json_indented(const nlohmann::ordered_json& value);

}  // namespace cedar::cli
