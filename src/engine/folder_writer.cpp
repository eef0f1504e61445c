#include "engine/folder_writer.h"

#include "engine/filesystem_content.h"
#include "fs/beneath.h"
#include "fs/files.h"
#include "grid/hashutil.h"
#include "log/log.h"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace cedar::engine {

namespace {

constexpr int set_aside_attempts = 16;
// Free names tried for a conflict file ("{conflict_path}", "-2", ... "-1000") before giving up.
constexpr int conflict_name_attempts = 1000;
// The longest name one directory entry may have.
constexpr std::size_t name_max = 255;

// A directory path without a trailing separator, so that it compares equal to the parent
// path of the entries inside it.
std::filesystem::path directory_form(const std::filesystem::path& path) {
    auto normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

// A set-aside name for the entry `original`: "{original}.{random}.snaptmp", so that a start
// after a crash knows where it belongs, or "{random}.aside.snaptmp" when that would be too long.
std::string set_aside_name(const std::string& original) {
    auto random = random_snaptmp_name();
    auto name = original + "." + random;
    if (name.size() <= name_max) {
        return name;
    }
    return random.substr(0, random.size() - std::string_view(".snaptmp").size()) + ".aside.snaptmp";
}


// Moves the entry at `target` to a fresh set-aside name beside it and returns that name, or
// nothing when the entry vanished meanwhile (then there is nothing to keep).
std::optional<std::string> set_aside(const fs::EntryAt& target) {
    for (int attempt = 0; attempt < set_aside_attempts; ++attempt) {
        auto name = set_aside_name(target.name());
        int error = rename_at(target.dir_fd(), target.name(), target.dir_fd(), name, Replace::no);
        if (error == 0) {
            return name;
        }
        if (error == ENOENT) {
            return std::nullopt;
        }
        if (error != EEXIST) {
            throw std::filesystem::filesystem_error("cannot set aside", target.path(), target.dir_path() / name,
                                                    std::error_code(error, std::generic_category()));
        }
    }
    throw std::filesystem::filesystem_error("cannot find a fresh name beside", target.path(),
                                            std::make_error_code(std::errc::file_exists));
}

// The state to record for the placed file. A rename moves the change time forward and keeps
// size and modification time; anything else means the file was touched in between, and the
// staged state then makes the next scan notice the change.
fs::PathState state_to_record(const fs::PathState& staged, const std::optional<fs::PathState>& placed) {
    if (!placed || placed->mtime_ns != staged.mtime_ns || placed->size != staged.size ||
        staged.ctime_ns > placed->ctime_ns) {
        return staged;
    }
    return *placed;
}

// The content to move into the folder: a staged download, or a set-aside file, which lies in
// the folder and is reached below it like any relpath. Anything else is refused.
fs::EntryAt open_source(const std::filesystem::path& staged_content, const std::filesystem::path& cedar_path,
                        const std::filesystem::path& staging_path, int staging_dir) {
    auto path = staged_content.lexically_normal();
    if (path.parent_path() == staging_path) {
        auto name = path.filename().string();
        fs::split_relpath(name);
        fs::UniqueFd dir(::fcntl(staging_dir, F_DUPFD_CLOEXEC, 0));
        if (!dir) fs::throw_errno("cannot open", staging_path);
        return fs::EntryAt(std::move(dir), staging_path, std::move(name));
    }
    auto relative = path.lexically_relative(cedar_path);
    if (!relative.empty() && *relative.begin() != "..") {
        auto entry = fs::resolve_beneath(cedar_path, relative.generic_string(), fs::MissingDirectories::stop);
        if (!entry) {
            throw std::filesystem::filesystem_error("cannot move", staged_content,
                                                    std::make_error_code(std::errc::no_such_file_or_directory));
        }
        return std::move(*entry);
    }
    throw fs::UnsafePathError(fmt::format(
        "Refusing to move {} into the folder: it is neither staged content nor inside the folder",
        staged_content.string()));
}

}  // namespace

BackupRetainedError::BackupRetainedError(std::filesystem::path path_, Where where)
    : std::runtime_error(
          fmt::format("Local backup {} has unexpected modification-time; not deleting!", path_.string())),
      path(std::move(path_)),
      kept_in_place(where == Where::in_place) {}

std::optional<StagingName> parse_staging_name(std::string_view name) {
    constexpr std::string_view suffix = ".snaptmp";
    constexpr std::string_view aside = ".aside";
    constexpr std::size_t random_length = 16;
    auto is_random = [&](std::string_view text) {
        return text.size() == random_length && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    };
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) {
        return std::nullopt;
    }
    auto stem = name.substr(0, name.size() - suffix.size());
    if (is_random(stem)) {
        return StagingName{StagingName::Kind::copy, {}};
    }
    if (stem.size() > aside.size() && stem.substr(stem.size() - aside.size()) == aside &&
        is_random(stem.substr(0, stem.size() - aside.size()))) {
        return StagingName{StagingName::Kind::set_aside_unnamed, {}};
    }
    if (stem.size() > random_length + 1 && stem[stem.size() - random_length - 1] == '.' &&
        is_random(stem.substr(stem.size() - random_length))) {
        return StagingName{StagingName::Kind::set_aside,
                           std::string(stem.substr(0, stem.size() - random_length - 1))};
    }
    return std::nullopt;
}

bool is_staging_name(std::string_view name) { return parse_staging_name(name).has_value(); }

fs::PathState expected_placed_state(const std::filesystem::path& staged_content, std::int64_t mtime) {
    return fs::PathState{static_cast<std::int64_t>(std::filesystem::file_size(staged_content)),
                         fs::seconds_to_ns(mtime), std::nullopt};
}

std::string staging_name(const grid::Capability& file_cap, std::string_view relpath) {
    return grid::to_hex(grid::sha256(file_cap.danger_real_capability_string() + std::string(relpath)));
}

LocalCedarFolderFilesystem::LocalCedarFolderFilesystem(async::Executor ex, std::filesystem::path cedar_path,
                                                       std::filesystem::path staging_path, OpenRoot open_root,
                                                       config::Offload* offload)
    : cedar_path_(directory_form(cedar_path)), staging_path_(directory_form(staging_path)),
      open_root_(std::move(open_root)), flushes_(ex, offload) {}

// Makes the renames and removals made in the directory durable: the caller records them in the
// folder database next, and a power loss must not keep the record and lose the rename.
asio::awaitable<void> LocalCedarFolderFilesystem::flush_directory(const fs::EntryAt& entry) {
    // The walk's descriptors are for naming only (O_PATH), which fsync refuses.
    fs::UniqueFd dir(::openat(entry.dir_fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        fs::throw_errno("cannot flush", entry.dir_path());
    }
    co_await flushes_.flush_directory(std::move(dir), entry.dir_path());
}

int LocalCedarFolderFilesystem::staging_dir() {
    if (!staging_dir_) staging_dir_ = fs::open_directory(staging_path_);
    return staging_dir_.get();
}

fs::UniqueFd LocalCedarFolderFilesystem::root() const {
    return open_root_ ? open_root_() : fs::open_directory(cedar_path_);
}

asio::awaitable<std::filesystem::path> LocalCedarFolderFilesystem::download_content_to_staging(
    std::string relpath, grid::Capability file_cap, grid::GroveClient& grove_client) {
    // Content for a relpath that could never be written is not worth fetching.
    fs::split_relpath(relpath);
    auto name = staging_name(file_cap, relpath);
    auto path = staging_path_ / name;
    fs::UniqueFd file(::openat(staging_dir(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) {
        fs::throw_errno("cannot open", path);
    }
    off_t written = 0;
    co_await grove_client.stream_capability(file_cap, [&](std::string_view chunk) {
        write_all(file.get(), chunk, path);
        // Writeback of a large file starts as its content arrives, without waiting for it: the
        // flush before the file is placed then finds little left to write. (A small file is
        // left to that flush, which starts many files' writeback together.)
        if (chunk.size() == grid::stream_file_chunk_size) {
            ::sync_file_range(file.get(), written, static_cast<off_t>(chunk.size()), SYNC_FILE_RANGE_WRITE);
        }
        written += static_cast<off_t>(chunk.size());
    });
    // Not flushed here: the content is flushed (with the times it is given) just before it is
    // placed, together with the other downloads placed then.
    file.close(path);
    co_return path;
}

asio::awaitable<fs::PathState> LocalCedarFolderFilesystem::mark_overwrite(
    std::string relpath, std::int64_t mtime, std::filesystem::path staged_content,
    std::optional<fs::PathState> prior_pathstate) {
    log::Action action("downloader:filesystem:mark-overwrite");
    action.message("downloader:filesystem:mark-overwrite",
                   {{"content_relpath", relpath}, {"staged_content_path", staged_content.string()}});

    // Parent directories are created before anything is set aside: a relpath that cannot be
    // placed is then refused with the local entry untouched.
    auto source = open_source(staged_content, cedar_path_, staging_path_, staging_dir());
    auto target = *fs::resolve_beneath(root(), cedar_path_, relpath, fs::MissingDirectories::create);
    auto content = co_await PlaceableContent::prepare(std::move(source), target);
    co_await content.make_durable(flushes_, mtime);

    // From here on nothing waits: no scan and no other machine sees the folder between setting
    // the local entry aside and placing the new content.
    content.materialise(target);
    std::optional<std::string> aside;
    if (target.info().exists) {
        aside = set_aside(target);
        if (aside) {
            action.message("downloader:filesystem:mark-overwrite:set-aside-existing",
                           {{"source_path", target.path().string()},
                            {"target_path", (target.dir_path() / *aside).string()}});
        }
    }
    auto staged_state = content.probe();
    {
        log::Action emplace(action, "downloader:filesystem:mark-overwrite:emplace",
                            {{"content_final_path", target.path().string()}});
        // The entry was just set aside; something standing there again was put there by a
        // local process in the meantime and is not ours to replace.
        if (!content.place(target, Replace::no)) {
            throw std::filesystem::filesystem_error("cannot move into place", target.path(),
                                                    std::make_error_code(std::errc::file_exists));
        }
    }
    content.discard_original();
    auto result = state_to_record(staged_state, target.info().state);

    // The set-aside entry is disposed of before the directory is flushed, so that one flush
    // makes the whole exchange durable. Removed after the flush, a power loss could bring it
    // back beside the new version the database records, and the next start would keep it as a
    // conflict file.
    std::optional<BackupRetainedError> retained;
    if (aside) {
        log::Action dispose(action, "downloader:filesystem:mark-overwrite:dispose-existing");
        auto aside_path = target.dir_path() / *aside;
        // The change time is not compared: setting the entry aside changed it.
        auto backup = fs::get_pathinfo_at(target.dir_fd(), *aside, aside_path);
        if (!prior_pathstate || !backup.state || backup.state->mtime_ns != prior_pathstate->mtime_ns ||
            backup.state->size != prior_pathstate->size) {
            retained.emplace(aside_path);
        } else if (::unlinkat(target.dir_fd(), aside->c_str(), 0) != 0) {
            fs::throw_errno("cannot remove", aside_path);
        }
    }
    co_await flush_directory(target);
    if (retained) {
        throw *retained;
    }
    co_return result;
}

asio::awaitable<void> LocalCedarFolderFilesystem::mark_conflict(std::string relpath, std::string conflict_path,
                                                                std::filesystem::path staged_content) {
    fs::split_relpath(relpath);
    auto source = open_source(staged_content, cedar_path_, staging_path_, staging_dir());
    auto target = *fs::resolve_beneath(root(), cedar_path_, conflict_path, fs::MissingDirectories::create);
    auto content = co_await PlaceableContent::prepare(std::move(source), target);
    co_await content.make_durable(flushes_, std::nullopt);
    content.materialise(target);
    // An earlier conflict file of the same name is the user's to keep (the conflict may have
    // been resolved since, the file not looked at yet): the next free name is taken instead.
    for (int n = 1; n <= conflict_name_attempts; ++n) {
        auto candidate = n == 1 ? std::move(target)
                                : *fs::resolve_beneath(root(), cedar_path_, fmt::format("{}-{}", conflict_path, n),
                                                       fs::MissingDirectories::create);
        if (content.place(candidate, Replace::no)) {
            content.discard_original();
            co_await flush_directory(candidate);
            co_return;
        }
    }
    throw std::filesystem::filesystem_error("cannot find a free conflict name for", cedar_path_ / conflict_path,
                                            std::make_error_code(std::errc::file_exists));
}

asio::awaitable<void> LocalCedarFolderFilesystem::mark_delete(std::string relpath,
                                                              std::optional<fs::PathState> prior_pathstate) {
    auto target = fs::resolve_beneath(root(), cedar_path_, relpath, fs::MissingDirectories::stop);
    if (!target || !target->info().exists) {
        co_return;
    }
    // Set aside first, then compared, as for an overwrite: a file saved between the caller's
    // check and this call is then never removed, however late the save.
    auto aside = set_aside(*target);
    if (!aside) {
        co_return;
    }
    auto aside_path = target->dir_path() / *aside;
    auto backup = fs::get_pathinfo_at(target->dir_fd(), *aside, aside_path);
    if (prior_pathstate && backup.state && backup.state->mtime_ns == prior_pathstate->mtime_ns &&
        backup.state->size == prior_pathstate->size) {
        if (::unlinkat(target->dir_fd(), aside->c_str(), 0) != 0 && errno != ENOENT) {
            fs::throw_errno("cannot remove", aside_path);
        }
        co_await flush_directory(*target);
        co_return;
    }
    // Not the file examined: it goes back where it was. Should a local process have put
    // something there meanwhile, the set-aside entry stays where it is, for the conflict step.
    int error = rename_at(target->dir_fd(), *aside, target->dir_fd(), target->name(), Replace::no);
    co_await flush_directory(*target);
    if (error == 0) {
        throw BackupRetainedError(target->path(), BackupRetainedError::Where::in_place);
    }
    if (error == EEXIST) {
        throw BackupRetainedError(aside_path);
    }
    throw std::filesystem::filesystem_error("cannot move back", aside_path, target->path(),
                                            std::error_code(error, std::generic_category()));
}

}  // namespace cedar::engine
