/*
 * Turns the node's settings into INI text and back. Reading starts from a default GroveConfig, so
 * an option missing from the text keeps its default, and a present one must pass its range check
 * before it is narrowed to the field's type. Writing checks nothing; the limits are enforced on
 * reading.
 */
#include "grove/grove_config.h"

#include "fs/files.h"
#include "fs/ini_file.h"

#include <charconv>
#include <limits>
#include <stdexcept>
#include <fmt/format.h>

namespace cedar::grove {

namespace {

// Readable by everyone, since no secret is kept here; the convergence secret has a file of its
// own.
constexpr auto public_file = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                             std::filesystem::perms::group_read | std::filesystem::perms::others_read;

// The limit `max` is inclusive and protects the callers' narrowing casts: a web.port of 70000
// throws here instead of wrapping to 4464.
std::uint64_t parse_number(const fs::IniFile& file, std::string_view section, std::string_view name,
                           std::uint64_t fallback, std::uint64_t max) {
    auto text = file.get(section, name);
    if (!text) {
        return fallback;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The whole text has to be digits: "80a" stops at the "a", and empty text, "-1" or a number
    // beyond 64 bits yields an error code.
    if (ec != std::errc() || end != text->data() + text->size() || value > max) {
        throw std::runtime_error(fmt::format("grove.cfg: bad value for {}", name));
    }
    return value;
}

}  // namespace

void write_grove_config(const std::filesystem::path& node_dir, const GroveConfig& config) {
    auto text = fmt::format(
        "# Settings of this cedar-grove node.\n"
        "[node]\n"
        "web.port = {}\n"
        "servers = {}\n"
        "web.upload_limit = {}\n"
        "\n"
        "[client]\n"
        "shares.needed = {}\n"
        "shares.happy = {}\n"
        "shares.total = {}\n",
        config.port, config.servers, config.upload_limit, config.shares_needed, config.shares_happy,
        config.shares_total);
    fs::write_file_atomically(node_dir / config_file_name, text, public_file);
}

GroveConfig read_grove_config(const std::filesystem::path& node_dir) {
    auto file = fs::read_ini_file(node_dir / config_file_name);
    GroveConfig config;
    config.port = static_cast<std::uint16_t>(parse_number(file, "node", "web.port", config.port, 65535));
    config.servers = static_cast<std::uint32_t>(parse_number(file, "node", "servers", config.servers, 1000));
    config.upload_limit = parse_number(file, "node", "web.upload_limit", config.upload_limit,
                                       std::numeric_limits<std::uint64_t>::max());
    config.shares_needed =
        static_cast<std::uint32_t>(parse_number(file, "client", "shares.needed", config.shares_needed, 256));
    config.shares_happy =
        static_cast<std::uint32_t>(parse_number(file, "client", "shares.happy", config.shares_happy, 256));
    config.shares_total =
        static_cast<std::uint32_t>(parse_number(file, "client", "shares.total", config.shares_total, 256));
    // Also forces shares.total to be at least 1; 3 needed of 2 in total is refused.
    if (config.shares_needed < 1 || config.shares_needed > config.shares_total) {
        throw std::runtime_error("grove.cfg: shares.needed must be between 1 and shares.total");
    }
    return config;
}

}  // namespace cedar::grove
