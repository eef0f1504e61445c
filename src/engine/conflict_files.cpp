/*
 * Finds, and on request deletes, the copies placed beside a file for other participants' versions.
 * The search lists the file's directory, matches names against each participant and drops what the
 * folder database tracks. Deletion works from the search's result, so what the search leaves out
 * is not removed. Errors while looking shorten or empty the list instead of being reported.
 */
#include "engine/conflict_files.h"

#include "fs/relpath.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace cedar::engine {

namespace {

// `name` is "{base}.conflict-{participant}" or that followed by "-{digits}".
bool names_conflict_file(std::string_view name, std::string_view prefix) {
    if (name.substr(0, prefix.size()) != prefix) return false;
    auto rest = name.substr(prefix.size());
    if (rest.empty()) return true;
    // After "a.txt.conflict-bob", "-2" passes while "by", "-" and "-2b" fail. The size test is
    // needed because all_of accepts an empty range.
    return rest.size() > 1 && rest.front() == '-' &&
           std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<std::string> find_conflict_files(config::CedarFolderConfig& config, const std::string& relpath,
                                             const std::vector<std::string>& names) {
    std::vector<std::string> found;
    const auto slash = relpath.rfind('/');
    // Keeps the trailing slash so that a name can be appended directly: "docs/a.txt" gives "docs/"
    // and "a.txt".
    const std::string dir_relpath = slash == std::string::npos ? "" : relpath.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? relpath : relpath.substr(slash + 1);
    const auto dir = config.cedar_path() / dir_relpath;
    std::error_code ec;
    // A directory reached through a symbolic link is not the folder's: nothing in it is
    // looked at, let alone removed.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) return found;
    const auto real_root = std::filesystem::canonical(config.cedar_path(), ec);
    if (ec) return found;
    const auto real_dir = std::filesystem::canonical(dir, ec);
    // Comparing resolved paths catches a link higher up that leads out of the folder. A file at
    // the top level has real_dir equal to real_root, hence the separate test.
    if (ec || (real_dir != real_root && !fs::relpath_below(real_root, real_dir))) return found;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        const bool ours = std::any_of(names.begin(), names.end(), [&](const std::string& participant) {
            return names_conflict_file(name, base + ".conflict-" + participant);
        });
        // An error set here does not end the walk, as increment sets `ec` anew before the loop
        // tests it.
        if (!ours || !std::filesystem::is_regular_file(it->symlink_status(ec))) continue;
        auto conflict_relpath = dir_relpath + name;
        if (config.find_currentsnapshot_pathstate(conflict_relpath)) continue;
        found.push_back(std::move(conflict_relpath));
    }
    // Directory order is unspecified. Sorting is by text, so "-10" precedes "-2".
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> remove_conflict_files(config::CedarFolderConfig& config, const std::string& relpath,
                                               const std::vector<std::string>& names) {
    std::vector<std::string> left;
    for (const auto& conflict : find_conflict_files(config, relpath, names)) {
        std::error_code ec;
        std::filesystem::remove(config.cedar_path() / conflict, ec);
        // A file already gone sets no error and is not reported as left.
        if (ec) left.push_back(conflict);
    }
    return left;
}

}  // namespace cedar::engine
