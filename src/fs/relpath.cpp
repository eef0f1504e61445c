/*
 * Checks and converts paths purely as text; the file system is not consulted, so symbolic links go
 * unnoticed. split_relpath throws UnsafePathError for a path it cannot accept, while relpath_below
 * and components_inside return null. They also treat ".." differently: split_relpath refuses it,
 * components_inside lets it cancel the component before it, and relpath_below normalises both
 * paths before comparing them.
 */
#include "fs/relpath.h"

#include <fmt/format.h>

namespace cedar::fs {

namespace {

// The relpath as it can be shown in a message: a NUL byte would cut the text short.
std::string printable(std::string_view relpath) {
    std::string text;
    for (char c : relpath) {
        if (c == '\0') {
            text += "\\0";
        } else {
            text += c;
        }
    }
    return text;
}

[[noreturn]] void refuse(std::string_view relpath, std::string_view why) {
    throw UnsafePathError(fmt::format("Refusing the path '{}': {}", printable(relpath), why));
}

}  // namespace

std::vector<std::string> split_relpath(std::string_view relpath) {
    if (relpath.empty()) {
        refuse(relpath, "it is empty");
    }
    // A later c_str() would end at the NUL and name a different entry from the one checked.
    if (relpath.find('\0') != std::string_view::npos) {
        refuse(relpath, "it contains a NUL byte");
    }
    if (relpath.front() == '/') {
        refuse(relpath, "it is absolute");
    }
    std::vector<std::string> components;
    std::size_t start = 0;
    while (true) {
        auto end = relpath.find('/', start);
        auto component = relpath.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (component.empty()) {
            refuse(relpath, "it has an empty component");
        }
        if (component == "." || component == "..") {
            refuse(relpath, fmt::format("it has a '{}' component", component));
        }
        components.emplace_back(component);
        if (end == std::string_view::npos) {
            return components;
        }
        // For "a/" this sets start to 2, the length of the text; substr then yields an empty
        // component, so a trailing slash is refused just like "a//b".
        start = end + 1;
    }
}

std::optional<std::string> relpath_below(const std::filesystem::path& folder, const std::filesystem::path& path) {
    auto base = folder.lexically_normal();
    auto target = path.lexically_normal();
    auto b = base.begin();
    auto t = target.begin();
    for (; b != base.end(); ++b) {
        // A trailing separator leaves an empty last component in the folder.
        if (b->empty()) {
            continue;
        }
        // Whole components are compared, so "/a/bc" is not below "/a/b", although a plain prefix
        // test on the text would say so.
        if (t == target.end() || *t != *b) {
            return std::nullopt;
        }
        ++t;
    }
    std::string relpath;
    for (; t != target.end(); ++t) {
        auto part = t->string();
        if (part.empty()) {
            continue;
        }
        // Normalising leaves ".." only at the front of a relative path: with folder ".." and path
        // "../../x", the second ".." remains here and leads outside.
        if (part == "..") {
            return std::nullopt;
        }
        if (!relpath.empty()) {
            relpath += '/';
        }
        relpath += part;
    }
    // The path is the folder itself, and split_relpath would refuse an empty relpath.
    if (relpath.empty()) {
        return std::nullopt;
    }
    return relpath;
}

std::optional<std::vector<std::string>> components_inside(const std::filesystem::path& given) {
    if (given.is_absolute()) {
        return std::nullopt;
    }
    std::vector<std::string> kept;
    for (const auto& part : given) {
        const auto text = part.string();
        if (text.empty() || text == ".") {
            continue;
        }
        if (text == "..") {
            // Nothing is left to cancel, so the path climbs above its start: "a/../../b" fails at
            // the second "..", while "a/../b" gives just "b".
            if (kept.empty()) {
                return std::nullopt;
            }
            kept.pop_back();
            continue;
        }
        kept.push_back(text);
    }
    // May be an empty list, which is not null: "." and "a/.." both mean the starting directory
    // itself.
    return kept;
}

}  // namespace cedar::fs
