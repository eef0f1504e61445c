/*
 * Collects the pairs reported by the inih parser into a two-level map and looks values up in it,
 * with null for an absent section or option.
 */
#include "fs/ini_file.h"

#include <ini.h>

#include <fmt/format.h>

#include <stdexcept>

namespace cedar::fs {

namespace {

int on_value(void* user, const char* section, const char* name, const char* value) {
    auto& file = *static_cast<IniFile*>(user);
    // operator[] creates a missing section or option and overwrites an existing one, so a=1
    // followed by a=2 leaves 2.
    file.sections[section][name] = value;
    // inih treats zero from the handler as an error on that line.
    return 1;
}

}  // namespace

std::optional<std::string> IniFile::get(std::string_view section, std::string_view option) const {
    auto s = sections.find(section);
    if (s == sections.end()) {
        return std::nullopt;
    }
    auto o = s->second.find(option);
    if (o == s->second.end()) {
        return std::nullopt;
    }
    return o->second;
}

IniFile read_ini_file(const std::filesystem::path& path) {
    IniFile file;
    int result = ini_parse(path.c_str(), on_value, &file);
    if (result < 0) {
        throw std::runtime_error(fmt::format("cannot read {}", path.string()));
    }
    if (result > 0) {
        throw std::runtime_error(fmt::format("{}: syntax error on line {}", path.string(), result));
    }
    return file;
}

}  // namespace cedar::fs
