// libFuzzer target for name mangling, the way a relpath becomes a personal-directory entry
// name and back. Entry names come from other participants, so every input is read as both:
//
//   as a relpath p:  cedar2path(path2cedar(p)) == p, and the name never begins with a single
//                    "@" (which keeps "@metadata" free);
//   as a name n:     cedar2path(n) either throws InvalidMangledPath naming the offending "@"
//                    pair, or gives a relpath that split_relpath accepts only when every
//                    component is safe to create below the folder (refusing it otherwise with
//                    UnsafePathError and nothing else); path2cedar(cedar2path(n)) == n exactly
//                    when n holds no "/" and every "@" of n begins a pair ("@_" or "@@"): the
//                    names path2cedar can produce;
//   for a report:    displayable_name shows only printable ASCII.
//
// Build and run with fuzz/run.sh mangling (see there for longer runs).
#include "engine/cedarpath.h"
#include "fs/beneath.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using cedar::engine::cedar2path;
using cedar::engine::displayable_name;
using cedar::engine::InvalidMangledPath;
using cedar::engine::path2cedar;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "mangling fuzz: %s\n", what);
        std::abort();
    }
}

// Whether every "@" of `name` opens one of the two pairs, read left to right without overlap.
bool all_pairs_closed(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '@') {
            if (i + 1 == name.size() || (name[i + 1] != '_' && name[i + 1] != '@')) {
                return false;
            }
            ++i;
        }
    }
    return true;
}

void check_relpath(const std::string& relpath) {
    const auto name = path2cedar(relpath);
    check(cedar2path(name) == relpath, "cedar2path(path2cedar(p)) != p");
    check(all_pairs_closed(name), "path2cedar left a lone '@'");
    check(name.find('/') == std::string::npos, "path2cedar left a '/'");
    check(name.empty() || name[0] != '@' || (name.size() > 1 && (name[1] == '@' || name[1] == '_')),
          "a mangled relpath begins with a single '@'");
    check(name != "@metadata", "a relpath mangles to @metadata");
}

void check_components(const std::string& relpath) {
    std::vector<std::string> components;
    try {
        components = cedar::fs::split_relpath(relpath);
    } catch (const cedar::fs::UnsafePathError&) {
        return;
    }
    check(!components.empty(), "an accepted relpath has no component");
    check(relpath[0] != '/', "an absolute relpath was accepted");
    std::string joined;
    for (const auto& component : components) {
        check(!component.empty() && component != "." && component != "..", "an unsafe component was accepted");
        check(component.find('/') == std::string::npos, "a component holds '/'");
        check(component.find('\0') == std::string::npos, "a component holds NUL");
        if (!joined.empty()) joined += '/';
        joined += component;
    }
    check(joined == relpath, "the components do not make up the relpath");
}

void check_name(const std::string& name) {
    std::string relpath;
    try {
        relpath = cedar2path(name);
    } catch (const InvalidMangledPath& e) {
        check(!all_pairs_closed(name), "a well-formed name was refused");
        check(e.path() == name, "the error names another path");
        const auto& sequence = e.sequence();
        check(sequence.size() >= 4 && sequence.substr(0, 2) == "'@" && sequence.back() == '\'',
              "the sequence is not '@x' in single quotes");
        check(name.find(sequence.substr(1, sequence.size() - 2)) != std::string::npos,
              "the sequence is not part of the name");
        // what() is a C string: a NUL in the name ends it there.
        const std::string expected = "Invalid escape sequence \"" + sequence + "\" in '" + name + "'.";
        check(std::string(e.what()) == expected.substr(0, expected.find('\0')), "the error text changed");
        return;
    }
    check(relpath.size() <= name.size(), "demangling made the name longer");
    const bool producible = all_pairs_closed(name) && name.find('/') == std::string::npos;
    check((path2cedar(relpath) == name) == producible, "mangle(demangle(n)) round trip");
    check(cedar2path(path2cedar(relpath)) == relpath, "a demangled relpath does not round-trip");
    check_components(relpath);
}

void check_display(const std::string& text) {
    for (std::size_t limit : {std::string_view::npos, std::size_t{0}, std::size_t{7}}) {
        const auto shown = displayable_name(text, limit);
        for (unsigned char c : shown) {
            check(c >= 0x20 && c < 0x7f, "displayable_name shows a byte that is not printable");
        }
        check(shown.size() <= 4 * std::min(limit, text.size()) + 3, "displayable_name too long");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_relpath(text);
    check_name(text);
    check_display(text);
    return 0;
}
