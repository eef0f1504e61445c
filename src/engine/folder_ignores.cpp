/*
 * Keeps the ignore rules in step with the file by comparing what lstat finds at its path with what
 * was there at the last read. refresh decides whether anything moved and, if so, calls reload and
 * counts a generation. reload replaces the rule set as a whole and leaves in seen_ the state that
 * the next probe is compared with. A rule set already handed out is not altered, so its holder
 * goes on with the old patterns until it asks again.
 */
#include "engine/folder_ignores.h"

#include "fs/files.h"
#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <utility>

namespace cedar::engine {

namespace {

bool same(const fs::PathInfo& a, const fs::PathInfo& b) {
    return a.exists == b.exists && a.is_file == b.is_file && a.is_dir == b.is_dir && a.is_link == b.is_link &&
           a.state == b.state;
}

}  // namespace

FolderIgnores::FolderIgnores(std::filesystem::path cedar_path, status::FolderStatus status)
    : cedar_path_(std::move(cedar_path)), status_(std::move(status)), rules_(std::make_shared<IgnoreRules>()) {}

bool FolderIgnores::refresh() {
    const auto path = cedar_path_ / ignore_file_name;
    struct stat st {};
    fs::PathInfo info;
    if (::lstat(path.c_str(), &st) == 0) {
        info = fs::pathinfo_of(st);
    } else if (errno != ENOENT && errno != ENOTDIR) {
        // The folder cannot be probed just now (the scan will find the same); the rules stay.
        log::message("cedar-folder:ignore-file:unreadable", {{"error", std::strerror(errno)}});
        return false;
    }
    // Before the first read seen_ is null, so the first probe that succeeds reloads and counts a
    // generation even when no file is there.
    if (seen_ && same(*seen_, info)) return false;
    reload(info);
    ++generation_;
    return true;
}

void FolderIgnores::reload(const fs::PathInfo& info) {
    const std::string name(ignore_file_name);
    // Recorded before any of the early returns, so an unusable file is reported once and not tried
    // again until its state moves.
    seen_ = info;
    file_problem_.reset();
    file_read_ = false;
    auto fall_back = [&](std::string problem) {
        rules_ = std::make_shared<IgnoreRules>();
        status_.error_occurred(
            fmt::format("Not using {}: {}; only the built-in patterns are in force", name, problem));
        log::message("cedar-folder:ignore-file:not-used", {{"reason", problem}});
        // Moved last, because both reports above still read the text.
        file_problem_ = std::move(problem);
    };
    if (!info.exists) {
        rules_ = std::make_shared<IgnoreRules>();
        log::message("cedar-folder:ignore-file:absent");
        return;
    }
    if (!info.is_file) {
        fall_back("it is not a regular file");
        return;
    }
    // O_NOFOLLOW: a link put there since the probe is not read through.
    fs::UniqueFd fd(::open((cedar_path_ / name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        fall_back(fmt::format("it cannot be read ({})", std::strerror(errno)));
        return;
    }
    // What was read is what the next probe compares with: a change after this is read again.
    seen_ = fs::pathinfo_of(st);
    // The probe went by name, this check asks the open descriptor: a pipe put there between the
    // two is caught here, and O_NONBLOCK keeps the open from waiting for its writer.
    if (!S_ISREG(st.st_mode)) {
        fall_back("it is not a regular file");
        return;
    }
    if (st.st_size > max_file_size) {
        fall_back(fmt::format("it is larger than {} bytes", max_file_size));
        return;
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const auto got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            fall_back(fmt::format("it cannot be read ({})", std::strerror(errno)));
            return;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        // The file may grow after fstat, so the bytes really read are counted too: 1048576 pass,
        // one more falls back.
        if (text.size() > static_cast<std::size_t>(max_file_size)) {
            fall_back(fmt::format("it is larger than {} bytes", max_file_size));
            return;
        }
    }
    auto rules = std::make_shared<IgnoreRules>(text);
    for (const auto& error : rules->errors()) {
        status_.error_occurred(fmt::format("Ignoring line {} of {} ('{}'): {}", error.line, name, error.text,
                                           error.reason));
    }
    log::message("cedar-folder:ignore-file:read",
                 {{"patterns", rules->rules().size()}, {"errors", rules->errors().size()}});
    // Reached only once the whole text was read and parsed; after a read that fails halfway, none
    // of the file's patterns apply.
    rules_ = std::move(rules);
    file_read_ = true;
}

}  // namespace cedar::engine
