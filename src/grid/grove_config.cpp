/*
 * Turns a GroveConfig into the text of the node's settings file and back. Every number read from
 * the file goes through parse_grove_number, and the helpers above it turn its null into an error
 * that names the option. The full reader starts from the struct's defaults, overwrites what the
 * file sets, and then checks the values that depend on each other. The writer checks none of these
 * rules, so a bad value shows up only at the next read. An option name is spelled out in both the
 * writer and the readers and must change in both.
 */
#include "grid/grove_config.h"

#include "fs/files.h"
#include "fs/ini_file.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <stdexcept>
#include <string>

namespace cedar::grid {

namespace {

// Octal 0644: the owner reads and writes, group and others only read.
constexpr auto public_file = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                             std::filesystem::perms::group_read | std::filesystem::perms::others_read;

fs::IniFile read_file(const std::filesystem::path& node_dir) {
    return fs::read_ini_file(node_dir / grove_config_file_name);
}

// The option's value by the number rule; null when the file does not set it.
std::optional<std::uint64_t> number(const fs::IniFile& file, std::string_view section, std::string_view option,
                                    std::uint64_t max) {
    auto text = file.get(section, option);
    if (!text) {
        return std::nullopt;
    }
    // Past this point null means a malformed or too large value, no longer a missing option, so it
    // throws instead of falling back to a default.
    auto value = parse_grove_number(*text, max);
    if (!value) {
        throw std::runtime_error(
            fmt::format("grove.cfg: \"{}\" is not an integer from 0 to {}: '{}'", option, max, *text));
    }
    return value;
}

// The cast loses nothing as long as max fits T, so each caller passes a limit within its field's
// range. A missing option leaves the field as it was.
template <class T>
void set(T& field, const fs::IniFile& file, std::string_view section, std::string_view option, std::uint64_t max) {
    if (auto value = number(file, section, option, max)) {
        field = static_cast<T>(*value);
    }
}

}  // namespace

std::optional<std::uint64_t> parse_grove_number(std::string_view text, std::uint64_t max) {
    std::uint64_t value = 0;
    // from_chars takes no plus sign, and a minus sign only for signed types.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so the end check is what refuses
    // "12a"; a leading space or a value beyond 64 bits already fails through ec. Leading zeros
    // pass: "007" gives 7.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

void write_grove_config(const std::filesystem::path& node_dir, const GroveConfig& config) {
    auto text = fmt::format(
        "# Settings of this cedar-grove node.\n"
        "[node]\n"
        "web.port = {}\n"
        "servers = {}\n"
        "web.upload_limit = {}\n"
        "{}"
        "\n"
        "[client]\n"
        "shares.needed = {}\n"
        "shares.happy = {}\n"
        "shares.total = {}\n",
        config.port, config.servers, config.upload_limit,
        config.listen.empty() ? std::string() : fmt::format("web.listen = {}\n", config.listen), config.shares_needed, config.shares_happy,
        config.shares_total);
    // A local backend writes no [storage] section, which read_grove_config takes as local.
    if (config.backend == StorageBackend::rados) {
        text += fmt::format(
            "\n"
            "[storage]\n"
            "backend = rados\n"
            "ceph.conf = {}\n"
            "ceph.pool = {}\n",
            config.ceph_conf, config.pool);
        // Appended last, the line still falls under [storage].
        if (!config.ceph_user.empty()) {
            text += fmt::format("ceph.user = {}\n", config.ceph_user);
        }
    }
    fs::write_file_atomically(node_dir / grove_config_file_name, text, public_file);
}

GroveConfig read_grove_config(const std::filesystem::path& node_dir) {
    auto file = read_file(node_dir);
    GroveConfig config;
    set(config.port, file, "node", "web.port", std::numeric_limits<std::uint16_t>::max());
    set(config.servers, file, "node", "servers", max_servers);
    set(config.upload_limit, file, "node", "web.upload_limit", std::numeric_limits<std::uint64_t>::max());
    if (auto listen = file.get("node", "web.listen")) {
        config.listen = *listen;
    }
    set(config.shares_needed, file, "client", "shares.needed", max_shares);
    set(config.shares_happy, file, "client", "shares.happy", max_shares);
    set(config.shares_total, file, "client", "shares.total", max_shares);
    // Checked once both values are final, so defaults count too: a file with shares.needed = 3 and
    // no shares.total fails, because the total stays 1.
    if (config.shares_needed < 1 || config.shares_needed > config.shares_total) {
        throw std::runtime_error("grove.cfg: shares.needed must be between 1 and shares.total");
    }
    auto backend = file.get("storage", "backend").value_or("local");
    if (backend == "rados") {
        config.backend = StorageBackend::rados;
        config.ceph_conf = file.get("storage", "ceph.conf").value_or("");
        config.pool = file.get("storage", "ceph.pool").value_or("");
        config.ceph_user = file.get("storage", "ceph.user").value_or("");
        // An option that is set but empty counts as missing here; ceph.user alone may be empty.
        if (config.ceph_conf.empty() || config.pool.empty()) {
            throw std::runtime_error("grove.cfg: the rados backend needs \"ceph.conf\" and \"ceph.pool\" in [storage]");
        }
    } else if (backend != "local") {
        throw std::runtime_error(fmt::format("grove.cfg: unknown storage backend '{}'", backend));
    }
    return config;
}

std::uint32_t read_happy_shares(const std::filesystem::path& node_dir) {
    // Only this option is parsed, so a bad value elsewhere in the file does not fail this call.
    auto value = number(read_file(node_dir), "client", "shares.happy", max_shares);
    if (!value) {
        throw std::runtime_error("grove.cfg has no option \"shares.happy\" in its section \"client\"");
    }
    return static_cast<std::uint32_t>(*value);
}

}  // namespace cedar::grid
