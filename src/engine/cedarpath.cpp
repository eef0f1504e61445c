/*
 * Translates relpaths to flat entry names and back, byte by byte, and prepares text from elsewhere
 * for reports. The functions share no state; a name that does not demangle raises an exception,
 * while a refused relpath yields a phrase for the report.
 */
#include "engine/cedarpath.h"

#include "fs/beneath.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

namespace cedar::engine {

namespace {

// The length of the UTF-8 character whose first byte is `lead` (1 for a stray byte), so that
// the error names the whole character after the "@" rather than half of it.
std::size_t character_length(unsigned char lead) {
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    // Bytes from 0xF8 up also arrive here and count as 1; 0xE2 gives 3.
    if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

// The base class is initialised first, so the message is formatted before both strings are moved.
InvalidMangledPath::InvalidMangledPath(std::string path, std::string sequence)
    : std::invalid_argument(fmt::format("Invalid escape sequence \"{}\" in '{}'.", sequence, path)),
      path_(std::move(path)),
      sequence_(std::move(sequence)) {}

std::string path2cedar(std::string_view relpath) {
    std::string name;
    name.reserve(relpath.size());
    for (char c : relpath) {
        if (c == '/') {
            name += "@_";
        } else if (c == '@') {
            // Undoubled, the relpath "a@_b" would get the same name as "a/b".
            name += "@@";
        } else {
            name += c;
        }
    }
    return name;
}

std::string cedar2path(std::string_view name) {
    std::string relpath;
    relpath.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        // The end test must precede the reads of name[i + 1].
        if (name[i] != '@' || i + 1 == name.size() || name[i + 1] == '\n') {
            relpath += name[i];
        } else if (name[i + 1] == '_') {
            relpath += '/';
            ++i;
        } else if (name[i + 1] == '@') {
            relpath += '@';
            // Skipping the second "@" keeps it from opening another pair: "@@_" gives "@_", not
            // "@/".
            ++i;
        } else {
            // A character cut off by the end of the name is clamped: "a@" plus a lone 0xE2 gives
            // min(3, 1) = 1.
            auto length =
                std::min(character_length(static_cast<unsigned char>(name[i + 1])), name.size() - i - 1);
            throw InvalidMangledPath(std::string(name), fmt::format("'@{}'", name.substr(i + 1, length)));
        }
    }
    return relpath;
}

std::string displayable_name(std::string_view text, std::size_t limit) {
    std::string out;
    // Unsigned, so that bytes from 0x80 up print as two hex digits; `limit` counts input bytes,
    // not output.
    for (unsigned char c : text.substr(0, limit)) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    if (text.size() > limit) out += "...";
    return out;
}

std::optional<std::string> refusal_of_peer_relpath(std::string_view relpath) {
    std::size_t components = 0;
    try {
        components = fs::split_relpath(relpath).size();
    } catch (const fs::UnsafePathError&) {
        return "is not inside the folder";
    }
    // Exactly 128 components still pass.
    if (components > max_peer_relpath_depth) {
        return fmt::format("has more than {} components", max_peer_relpath_depth);
    }
    return std::nullopt;
}

}  // namespace cedar::engine
