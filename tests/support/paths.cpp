#include "support/paths.h"

#include <cstdlib>
#include <stdexcept>

namespace cedar::testing {

std::filesystem::path bin_dir() {
    static const std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    return dir;
}

std::filesystem::path source_dir() {
    static const std::filesystem::path dir = [] {
        if (const char* set = std::getenv("CEDAR_SOURCE_DIR"); set != nullptr && *set != '\0') {
            return std::filesystem::path(set);
        }
        auto guess = bin_dir().parent_path().parent_path();
        // Checked, so that a build directory elsewhere fails with the remedy instead of with
        // a missing fixture far from the cause.
        if (!std::filesystem::exists(guess / "tests" / "support" / "paths.h")) {
            throw std::runtime_error("cannot find the source tree from " + bin_dir().string() +
                                     "; set CEDAR_SOURCE_DIR (ctest does)");
        }
        return guess;
    }();
    return dir;
}

std::filesystem::path fixtures_dir() { return source_dir() / "tests" / "fixtures"; }

}  // namespace cedar::testing
