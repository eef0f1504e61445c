// Where the tests find the programs of this build and the files of this checkout. They are
// looked up at run time rather than compiled in, so that no absolute path of one checkout ends
// up in a compile command: another checkout (a worktree, a clone) then reuses the compiler
// cache for every test file.
#pragma once

#include <filesystem>

namespace cedar::testing {

// The directory of the running test executable, where cedar-folder and cedar-grove are built
// too.
std::filesystem::path bin_dir();

// The source tree: $CEDAR_SOURCE_DIR (ctest sets it), else the checkout that holds the build
// directory (the usual build/bin or build-asan/bin).
std::filesystem::path source_dir();

// tests/fixtures of the source tree.
std::filesystem::path fixtures_dir();

}  // namespace cedar::testing
