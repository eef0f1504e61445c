#include "grove/grove_config.h"

#include "fs/files.h"

#include <ini.h>

#include <charconv>
#include <stdexcept>
#include <fmt/format.h>

namespace cedar::grove {

namespace {

constexpr auto public_file = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                             std::filesystem::perms::group_read | std::filesystem::perms::others_read;

struct Reading {
    GroveConfig config;
    std::string error;
};

std::uint64_t parse_number(std::string_view text, std::uint64_t max, std::string_view name) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > max) {
        throw std::runtime_error(fmt::format("grove.cfg: bad value for {}", name));
    }
    return value;
}

int on_value(void* user, const char* section, const char* name, const char* value) {
    auto& reading = *static_cast<Reading*>(user);
    std::string_view s(section), n(name), v(value);
    try {
        if (s == "node" && n == "web.port") {
            reading.config.port = static_cast<std::uint16_t>(parse_number(v, 65535, n));
        } else if (s == "node" && n == "servers") {
            reading.config.servers = static_cast<std::uint32_t>(parse_number(v, 1000, n));
        } else if (s == "client" && n == "shares.needed") {
            reading.config.shares_needed = static_cast<std::uint32_t>(parse_number(v, 256, n));
        } else if (s == "client" && n == "shares.happy") {
            reading.config.shares_happy = static_cast<std::uint32_t>(parse_number(v, 256, n));
        } else if (s == "client" && n == "shares.total") {
            reading.config.shares_total = static_cast<std::uint32_t>(parse_number(v, 256, n));
        }
    } catch (const std::exception& error) {
        reading.error = error.what();
        return 0;
    }
    return 1;
}

}  // namespace

void write_grove_config(const std::filesystem::path& node_dir, const GroveConfig& config) {
    auto text = fmt::format(
        "# Settings of this cedar-grove node.\n"
        "[node]\n"
        "web.port = {}\n"
        "servers = {}\n"
        "\n"
        "[client]\n"
        "shares.needed = {}\n"
        "shares.happy = {}\n"
        "shares.total = {}\n",
        config.port, config.servers, config.shares_needed, config.shares_happy, config.shares_total);
    fs::write_file_atomically(node_dir / config_file_name, text, public_file);
}

GroveConfig read_grove_config(const std::filesystem::path& node_dir) {
    auto path = node_dir / config_file_name;
    Reading reading;
    int result = ini_parse(path.c_str(), on_value, &reading);
    if (result < 0) {
        throw std::runtime_error(fmt::format("cannot read {}", path.string()));
    }
    if (!reading.error.empty()) {
        throw std::runtime_error(reading.error);
    }
    if (result > 0) {
        throw std::runtime_error(fmt::format("{}: syntax error on line {}", path.string(), result));
    }
    if (reading.config.shares_needed < 1 || reading.config.shares_needed > reading.config.shares_total) {
        throw std::runtime_error("grove.cfg: shares.needed must be between 1 and shares.total");
    }
    return reading.config;
}

}  // namespace cedar::grove
