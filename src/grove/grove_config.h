// The node directory's settings file "grove.cfg" (INI). The daemon reads "shares.happy" from
// the section "client"; the node itself reads the rest.
#pragma once

#include <cstdint>
#include <filesystem>

namespace cedar::grove {

struct GroveConfig {
    std::uint16_t port = 0;          // [node] web.port; 0 picks a free port
    std::uint32_t servers = 1;       // [node] servers: simulated storage servers
    std::uint32_t shares_needed = 1; // [client] shares.needed
    std::uint32_t shares_happy = 1;  // [client] shares.happy
    std::uint32_t shares_total = 1;  // [client] shares.total
    // [node] web.upload_limit: the most bytes one upload of an immutable file may have; a larger
    // one is refused with 413. Uploads stream to disk, so the default is about the disk.
    std::uint64_t upload_limit = std::uint64_t{1} << 40;
};

inline constexpr const char* config_file_name = "grove.cfg";

// Writes grove.cfg atomically.
void write_grove_config(const std::filesystem::path& node_dir, const GroveConfig& config);

// Reads grove.cfg; a missing file or a value that is not a number in range fails with
// std::runtime_error. Later values win over earlier ones; unknown options are ignored.
GroveConfig read_grove_config(const std::filesystem::path& node_dir);

}  // namespace cedar::grove
