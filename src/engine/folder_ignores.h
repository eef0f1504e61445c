// The ignore rules in force for one folder (engine/ignore_rules.h), kept in step with the
// folder's ".cedarignore".
//
// `refresh()` probes the file (one fstatat, no symbolic link followed) and reads it again only
// when its path state moved since the last read; the local scanner calls it at the start of
// every scan, the remote scanner at the start of every poll, the API before it answers. Each
// change of the rules (the file appearing, changing, going) counts one `generation` up, so a
// user of the rules can tell that its earlier decisions may be stale:
//   - a scan that decided only some paths (after a filesystem event) must walk the whole
//     folder once the generation moved: a path that stops being ignored was never looked at,
//     and a directory that stops being ignored was never entered;
//   - the remote scanner must list again the directories it no longer lists because they
//     asked nothing of it: an entry it skipped as ignored may be wanted now.
// A file that is not a regular file, larger than `max_file_size`, or cannot be read leaves the
// built-in rules alone in force; that, and every line that is not a pattern, is reported to
// the folder's status once per version of the file ("Ignoring line 3 of .cedarignore: ...").
//
// Nothing is ever deleted or published because the rules changed: ignoring only stops new
// work. Loop thread only.
#pragma once

#include "engine/ignore_rules.h"
#include "fs/path_state.h"
#include "status/status.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace cedar::engine {

class FolderIgnores {
public:
    static constexpr std::int64_t max_file_size = 1 << 20;

    FolderIgnores(std::filesystem::path cedar_path, status::FolderStatus status);

    // Reads the ignore file again when it changed; true when the rules in force changed.
    // Never throws.
    bool refresh();

    // The rules in force; they stay valid for as long as the caller holds them.
    std::shared_ptr<const IgnoreRules> rules() const { return rules_; }
    std::uint64_t generation() const { return generation_; }
    // Why the file's patterns are not in force although something is at its name, if so.
    const std::optional<std::string>& file_problem() const { return file_problem_; }
    // Whether a ".cedarignore" was read (it may still have had unusable lines).
    bool file_read() const { return file_read_; }

private:
    // The rules for what is at the file's name now, or null when it is what was read last.
    void reload(const fs::PathInfo& info);

    std::filesystem::path cedar_path_;
    status::FolderStatus status_;
    std::shared_ptr<const IgnoreRules> rules_;
    std::uint64_t generation_ = 0;
    // What was at the file's name at the last read: null before the first.
    std::optional<fs::PathInfo> seen_;
    std::optional<std::string> file_problem_;
    bool file_read_ = false;
};

}  // namespace cedar::engine
