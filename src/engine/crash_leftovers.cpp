#include "engine/crash_leftovers.h"

#include "config/errors.h"
#include "engine/filesystem_content.h"
#include "engine/folder_writer.h"
#include "fs/beneath.h"
#include "fs/files.h"
#include "log/log.h"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace cedar::engine {

namespace {

constexpr std::string_view snaptmp_suffix = ".snaptmp";
// Conflict names tried for one entry before it is left where it is.
constexpr int conflict_attempts = 1000;

using Leftover = StagingName;

// Moves `name` in `dir` to the first free name of "{base}", "{base}-2", ...; false when none
// was free.
bool move_to_free_name(int dir, const std::string& name, const std::string& base) {
    for (int n = 1; n <= conflict_attempts; ++n) {
        auto candidate = n == 1 ? base : fmt::format("{}-{}", base, n);
        int error = rename_at(dir, name, dir, candidate, Replace::no);
        if (error == 0) return true;
        if (error != EEXIST) return false;
    }
    return false;
}

// The state the folder database records for `relpath`, when it records a file there.
std::optional<fs::PathState> recorded_state(config::CedarFolderConfig& config, const std::string& relpath) {
    auto state = config.find_currentsnapshot_pathstate(relpath);
    if (state && state->size && state->mtime_ns) return state;
    return std::nullopt;
}

void settle_leftover(config::CedarFolderConfig& config, int dir, const std::filesystem::path& dir_path,
                     const std::string& relpath_of_dir, const std::string& name, const Leftover& leftover,
                     const std::string& device_name) {
    const auto path = dir_path / name;
    bool done = false;
    std::string outcome;
    switch (leftover.kind) {
        case Leftover::Kind::copy:
            done = ::unlinkat(dir, name.c_str(), 0) == 0;
            outcome = "removed";
            break;
        case Leftover::Kind::set_aside: {
            const auto relpath = relpath_of_dir.empty() ? leftover.original : relpath_of_dir + "/" + leftover.original;
            // The version the database records (hence on the grid already), as the writer
            // compares it before disposing of a set-aside file.
            auto recorded = recorded_state(config, relpath);
            auto aside = fs::get_pathinfo_at(dir, name, path).state;
            const bool as_recorded =
                recorded && aside && aside->mtime_ns == recorded->mtime_ns && aside->size == recorded->size;
            done = rename_at(dir, name, dir, leftover.original, Replace::no) == 0;
            outcome = "put-back";
            if (done && as_recorded) {
                // Moving it changed its change time: recorded afresh, the scan sees the
                // unchanged file it is instead of a local change.
                config.store_currentsnapshot_state(relpath,
                                                   fs::get_pathinfo_at(dir, leftover.original, path).state);
            } else if (!done && as_recorded) {
                done = ::unlinkat(dir, name.c_str(), 0) == 0;
                outcome = "removed-as-recorded";
            } else if (!done) {
                done = move_to_free_name(dir, name, fmt::format("{}.conflict-{}", leftover.original, device_name));
                outcome = "kept-as-conflict";
            }
            break;
        }
        case Leftover::Kind::set_aside_unnamed:
            done = move_to_free_name(
                dir, name,
                fmt::format("{}.conflict-{}", name.substr(0, name.size() - snaptmp_suffix.size()), device_name));
            outcome = "kept-as-conflict";
            break;
    }
    log::message("cedar-folder:settle-leftover", {{"path", path.string()}, {"outcome", done ? outcome : "left"}});
}

// Walks the folder without following links and settles every leftover of the writer. The
// listing of a directory is taken whole before anything in it is renamed.
void settle_set_aside_files(config::CedarFolderConfig& config, const std::filesystem::path& root,
                            const std::string& device_name) {
    // Directories with their relpaths ("" for the folder itself).
    std::vector<std::pair<std::filesystem::path, std::string>> pending{{root, ""}};
    while (!pending.empty()) {
        auto [dir_path, relpath] = std::move(pending.back());
        pending.pop_back();
        fs::UniqueFd dir;
        try {
            dir = fs::open_directory(dir_path);
        } catch (const std::exception&) {
            continue;
        }
        std::vector<std::pair<std::string, Leftover>> leftovers;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir_path, ec)) {
            auto name = entry.path().filename().string();
            if (auto leftover = parse_staging_name(name)) {
                leftovers.emplace_back(std::move(name), std::move(*leftover));
            } else if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
                pending.emplace_back(entry.path(), relpath.empty() ? name : relpath + "/" + name);
            }
        }
        for (const auto& [name, leftover] : leftovers) {
            settle_leftover(config, dir.get(), dir_path, relpath, name, leftover, device_name);
        }
        if (!leftovers.empty()) {
            // The descriptor is for naming only (O_PATH); fsync needs one opened for reading.
            fs::UniqueFd readable(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (readable) ::fsync(readable.get());
        }
    }
}

// What stands at `relpath` now: the state of a regular file, nothing, or something else.
struct OnDisk {
    bool exists = false;
    std::optional<fs::PathState> file;
};

OnDisk probe(const std::filesystem::path& root, const std::string& relpath) {
    auto entry = fs::resolve_beneath(root, relpath, fs::MissingDirectories::stop);
    if (!entry) return {};
    auto info = entry->info();
    return OnDisk{info.exists, info.state};
}

void settle_pending_placements(config::CedarFolderConfig& config, const std::filesystem::path& root) {
    for (const auto& placement : config.get_pending_placements()) {
        bool placed = false;
        OnDisk now;
        try {
            now = probe(root, placement.relpath);
            if (!placement.placed_state) {
                placed = !now.exists;
            } else {
                placed = now.file && now.file->size == placement.placed_state->size &&
                         now.file->mtime_ns == placement.placed_state->mtime_ns;
            }
        } catch (const std::exception&) {
            // A relpath that cannot be probed (or would leave the folder) was never written.
        }
        if (placed) {
            config.complete_pending_placement(placement, now.file);
        } else {
            config.forget_pending_placement(placement.relpath);
        }
        log::message("cedar-folder:settle-pending-placement",
                     {{"relpath", placement.relpath}, {"recorded", placed}});
    }
}

}  // namespace

void settle_interrupted_writes(config::CedarFolderConfig& config) {
    try {
        const auto root = config.cedar_path();
        settle_set_aside_files(config, root, config.author().name());
        settle_pending_placements(config, root);
    } catch (...) {
        log::failure(std::current_exception(), {{"action", "cedar-folder:settle-interrupted-writes"}});
    }
}

}  // namespace cedar::engine
