/*
 * Produces the text of the two systemd units by filling the paths of a ServicePaths into built-in
 * templates. service_units runs both templates through substituted, which escapes each path with
 * unit_quoted_text first; writing the files is left to the caller.
 */
#include "cli/service_units.h"

namespace cedar::cli {

// Defined in the build tree's unit_templates.cpp, made from dist/systemd/ by the build.
extern const char* const cedar_grove_unit_template;
extern const char* const cedar_folder_unit_template;

namespace {

std::string substituted(std::string text, const ServicePaths& paths) {
    const std::pair<std::string, std::string> values[] = {
        {"@CEDAR_FOLDER@", unit_quoted_text(paths.cedar_folder)},
        {"@CEDAR_GROVE@", unit_quoted_text(paths.cedar_grove)},
        {"@CONFIG_DIR@", unit_quoted_text(paths.config_dir)},
        {"@NODE_DIR@", unit_quoted_text(paths.node_dir)},
    };
    for (const auto& [name, value] : values) {
        // The search resumes behind the inserted value; starting over would never end for a path
        // that contains its own marker.
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
            text.replace(at, name.size(), value);
        }
    }
    return text;
}

}  // namespace

// Escapes the path but adds no surrounding quotes. For example, /a%b"c becomes /a%%b\"c.
std::string unit_quoted_text(const std::filesystem::path& path) {
    std::string quoted;
    for (char c : path.string()) {
        if (c == '%' || c == '$') {
            quoted += c;  // systemd's specifier and variable signs, doubled
        } else if (c == '\\' || c == '"') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted;
}

std::vector<UnitFile> service_units(const ServicePaths& paths) {
    return {
        {"cedar-grove.service", substituted(cedar_grove_unit_template, paths)},
        {"cedar-folder.service", substituted(cedar_folder_unit_template, paths)},
    };
}

}  // namespace cedar::cli
