/*
 * Checks three ways of handling relative paths that differ in strictness. split_relpath accepts
 * only an already plain path and throws otherwise, while relpath_below and components_inside
 * resolve dots first and return an empty optional when the result leaves the folder.
 */
#include "fs/relpath.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cedar::fs {
namespace {

using Components = std::optional<std::vector<std::string>>;

TEST(Relpath, split_relpath_takes_plain_relpaths_and_refuses_the_rest) {
    EXPECT_EQ(split_relpath("a/b c/d"), (std::vector<std::string>{"a", "b c", "d"}));
    // The last entry needs its explicit length: built from the bare literal, the string would end
    // at the NUL and become the valid path "a".
    const std::vector<std::string> refusals = {"", "/a", "a//b", "a/", "./a", "a/../b", std::string("a\0b", 3)};
    for (const auto& refused : refusals) {
        EXPECT_THROW(split_relpath(refused), UnsafePathError) << refused;
    }
}

TEST(Relpath, relpath_below_is_strictly_below_after_normalising) {
    struct Case {
        const char* folder;
        const char* path;
        std::optional<std::string> relpath;
    };
    // "/f/a/../../x" normalises to "/x", outside the folder, and "/ff/a" shares only leading
    // letters with "/f", not a whole component.
    const std::vector<Case> cases = {
        {"/f", "/f/a/b", "a/b"},
        {"/f/", "/f/a", "a"},
        {"/f", "/f/a/../b", "b"},
        {"/f", "/f", std::nullopt},
        {"/f", "/f/a/../../x", std::nullopt},
        {"/f", "/g/a", std::nullopt},
        {"/f", "/ff/a", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relpath_below(c.folder, c.path), c.relpath) << c.folder << " " << c.path;
    }
}

TEST(Relpath, components_inside_resolves_dots_without_leaving_the_folder) {
    struct Case {
        const char* given;
        Components components;
    };
    // An empty list means the folder itself and differs from nullopt, which means refused. In
    // "a/../../b" the first ".." returns to the folder and the second would leave it.
    const std::vector<Case> cases = {
        {"a/./b//c", std::vector<std::string>{"a", "b", "c"}},
        {"a/../b", std::vector<std::string>{"b"}},
        {"a/..", std::vector<std::string>{}},
        {".", std::vector<std::string>{}},
        {"../a", std::nullopt},
        {"a/../../b", std::nullopt},
        {"/a", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(components_inside(c.given), c.components) << c.given;
    }
}

}  // namespace
}  // namespace cedar::fs
