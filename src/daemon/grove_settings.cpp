/*
 * Gets one integer from the node's settings file in two steps, loading and parsing. The finder
 * joins them in a callable that holds its own path, so a missing file or bad value throws at the
 * call, not when the finder is made.
 */
#include "daemon/grove_settings.h"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>
#include <string>

namespace cedar::daemon {

fs::IniFile read_grove_config(const std::filesystem::path& node_directory) {
    return fs::read_ini_file(node_directory / "grove.cfg");
}

int happy_shares(const fs::IniFile& grove_config) {
    auto text = grove_config.get("client", "shares.happy");
    if (!text) {
        throw std::runtime_error("grove.cfg has no option \"shares.happy\" in its section \"client\"");
    }
    int value = 0;
    const char* begin = text->data();
    const char* end = begin + text->size();
    // from_chars takes a minus sign but no plus sign.
    if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-') {
        // "+7" is read as 7, while "+-7" keeps its plus and is refused below, as is a lone "+".
        ++begin;
    }
    auto [stop, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || stop != end) {
        throw std::runtime_error(fmt::format("grove.cfg: \"shares.happy\" is not an integer: '{}'", *text));
    }
    return value;
}

std::function<int()> happy_shares_finder(std::filesystem::path node_directory) {
    return [node_directory = std::move(node_directory)] { return happy_shares(read_grove_config(node_directory)); };
}

}  // namespace cedar::daemon
