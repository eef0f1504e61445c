// The node directory's settings file "grove.cfg" (INI, read by fs/ini_file.h's rules: later
// values win, unknown options are ignored). The cedar-grove node writes it at creation and reads
// all of it at start; the daemon reads only how many storage servers it wants connected
// ("shares.happy" in the section "client"). Both read it here, by one rule for numbers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cedar::grid {

// Where the node keeps what it stores: its own disk, or a pool of a Ceph cluster.
enum class StorageBackend { local, rados };

struct GroveConfig {
    std::uint16_t port = 0;          // [node] web.port; 0 picks a free port
    std::uint32_t servers = 1;       // [node] servers: simulated storage servers
    std::uint32_t shares_needed = 1; // [client] shares.needed
    std::uint32_t shares_happy = 1;  // [client] shares.happy
    std::uint32_t shares_total = 1;  // [client] shares.total
    // [node] web.upload_limit: the most bytes one upload of an immutable file may have; a larger
    // one is refused with 413. Uploads stream to disk, so the default is about the disk.
    std::uint64_t upload_limit = std::uint64_t{1} << 40;
    // [storage] backend = local | rados. For rados: the cluster's configuration file (which
    // names the monitors and the keyring), the pool, and the client name ("client.<user>").
    StorageBackend backend = StorageBackend::local;
    std::string ceph_conf;
    std::string pool;
    std::string ceph_user;
    // [node] web.listen: the network listener as HOST:PORT ("[::1]:PORT" for IPv6), empty for
    // none. Plain HTTP on 127.0.0.1 and ::1, TLS on any other address; a token on both.
    std::string listen;
};

inline constexpr const char* grove_config_file_name = "grove.cfg";

// The largest shares.* value and servers count either reader accepts.
inline constexpr std::uint32_t max_shares = 256;
inline constexpr std::uint32_t max_servers = 1000;

// The one rule for a number in grove.cfg (and for the same settings on cedar-grove's command
// line): decimal digits only, no sign, fraction or inner white space, at most `max`; null for
// anything else.
std::optional<std::uint64_t> parse_grove_number(std::string_view text, std::uint64_t max);

// Writes grove.cfg atomically.
void write_grove_config(const std::filesystem::path& node_dir, const GroveConfig& config);

// The node's settings: each option the file sets, the defaults above for the others. Fails with
// std::runtime_error when the file is missing or unreadable, when a value breaks the number
// rule (naming the option), when shares.needed is not between 1 and shares.total, or when the
// storage backend is unknown or rados without a configuration file and a pool.
GroveConfig read_grove_config(const std::filesystem::path& node_dir);

// "shares.happy" of the section "client", which the file must set (there is no default for
// the daemon: the node's own choice counts). std::runtime_error as above, or naming the option
// when the file does not set it.
std::uint32_t read_happy_shares(const std::filesystem::path& node_dir);

}  // namespace cedar::grid
