// Content on its way into the folder: a staged download (or a set-aside file) that the writer
// will give a name inside the folder with one system call.
//
// A rename is what makes a complete file appear at once, but a rename cannot cross from one
// mount to another, and the staging directory may lie on another disk than the folder. Such
// content is first copied, in cooperative slices, into an unnamed file on the folder's
// filesystem (O_TMPFILE), which no scan can see while it fills; `place` then links it under its
// name. Where the filesystem has no unnamed files, the copy is made into a named temporary file
// by `materialise`, without returning to the event loop, just before it is placed.
//
// Usage (the writer's): `prepare` and `make_durable` (both may wait), then `materialise`,
// `probe`, `place` and `discard_original` within one turn of the loop, so that nobody sees the
// folder between setting a local entry aside and placing the new content.
#pragma once

#include "async/asio.h"
#include "engine/placement_flush.h"
#include "fs/beneath.h"
#include "fs/files.h"
#include "fs/path_state.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace cedar::engine {

enum class Replace { no, yes };

// Renames `from` in `from_dir` to `to` in `to_dir`; with Replace::no an existing `to` is kept.
// Returns 0 or the errno of the failure (EEXIST when `to` was kept).
int rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to, Replace replace);

// A name for a file beside others in a folder: random characters followed by ".snaptmp".
std::string random_snaptmp_name();

// Writes all of `data` to `fd`; `path` is for messages.
void write_all(int fd, std::string_view data, const std::filesystem::path& path);

// Whether the local entry is already what placing `staged` would make of it: gone when
// `staged` is null (a deletion), otherwise a regular file with the staged content's bytes.
// Reads both to compare; writes nothing.
bool already_in_place(const std::filesystem::path& path, const fs::PathInfo& local,
                      const std::optional<std::filesystem::path>& staged);

class PlaceableContent {
public:
    // `source` is the staged file; `target` the entry it is meant for.
    static asio::awaitable<PlaceableContent> prepare(fs::EntryAt source, const fs::EntryAt& target);

    PlaceableContent(PlaceableContent&& other) noexcept;
    PlaceableContent& operator=(PlaceableContent&&) = delete;
    ~PlaceableContent();

    // Makes the copy that `prepare` could not make unnamed. Does not wait.
    void materialise(const fs::EntryAt& target);

    // Sets the access and the modification time to `seconds` (when given) and makes the
    // content and its times durable, the flush shared with other placements. A copy that
    // `materialise` has still to make gets both there.
    asio::awaitable<void> make_durable(PlacementFlush& flushes, std::optional<std::int64_t> seconds);
    // The content's state as get_pathinfo would report it.
    fs::PathState probe() const;
    // Gives the content `target`'s name. With Replace::no, an entry that exists there is kept and
    // the result is false; otherwise failures are thrown.
    bool place(const fs::EntryAt& target, Replace replace);
    // After a copy was placed, removes the staged original. Does nothing after a rename.
    void discard_original();

private:
    explicit PlaceableContent(fs::EntryAt source) : named_(std::move(source)) {}

    // What will be renamed into place: the staged file itself, or a named copy beside the target.
    std::optional<fs::EntryAt> named_;
    // An unnamed copy on the target's filesystem, linked into place.
    fs::UniqueFd unnamed_;
    std::filesystem::path unnamed_path_;  // the target's path, for messages about the copy
    // The staged file, when a copy of it is what gets placed.
    std::optional<fs::EntryAt> original_;
    bool needs_copy_ = false;     // materialise must copy
    bool named_is_copy_ = false;  // named_ is our temporary copy inside the folder
    std::optional<std::int64_t> times_;  // for the copy that materialise makes
    bool placed_ = false;
};

}  // namespace cedar::engine
