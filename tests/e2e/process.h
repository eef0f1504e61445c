// Runs a real executable of the build as a user would, and captures what it printed.
#pragma once

#include "support/paths.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cedar::testing {

struct ProcessResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status; 128 + signal number when killed by a signal
};

struct ProcessOptions {
    // Variables to set (a value) or remove (nullopt) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> environment;
    // Extra descriptors for the child: child descriptor number -> file to open for writing.
    std::map<int, std::filesystem::path> write_fds;
};

// Runs `program` with `arguments`, standard input from /dev/null, and waits for it.
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                          const ProcessOptions& options = {});

// The cedar-folder executable of this build.
inline std::filesystem::path cedar_folder_program() {
    return bin_dir() / "cedar-folder";
}

// A fresh directory removed at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file_text(const std::filesystem::path& path);
// A number from the environment (a seed, a count of kills or cuts), or `fallback` when unset.
std::uint64_t env_setting(const char* name, std::uint64_t fallback);
void write_file_text(const std::filesystem::path& path, const std::string& text);

}  // namespace cedar::testing
