// Which files count as a path's conflict files: only the untracked regular files named for the
// participants in conflict, never something tracked, a near name or anything through a link.
#include "engine/conflict_files.h"

#include <gtest/gtest.h>

#include "config/folder_fixture.h"
#include "support/files.h"

#include <filesystem>
#include <string>
#include <vector>

namespace cedar::engine {
namespace {

// Lays out real files under the fixture's folder, then checks which ones find_conflict_files lists
// and which ones remove_conflict_files leaves on disk. Both calls take a folder-relative path and
// the participants' names. Finding comes before removing in each test, because removal would take
// away the files to be listed.
class ConflictFilesTest : public testing::FolderTest {};

TEST_F(ConflictFilesTest, only_untracked_files_named_for_the_participants_count) {
    auto config = folder();
    std::filesystem::create_directories(cedar_dir() / "docs");
    // For bob, the bare name and a numeric suffix match; "bobby" and "bob-x" share only the
    // prefix, and g.txt is another path.
    for (const auto* name : {"f.txt.conflict-bob", "f.txt.conflict-bob-2", "f.txt.conflict-bob-3", "f.txt.conflict-bobby",
                             "f.txt.conflict-bob-x", "f.txt.conflict-carol", "g.txt.conflict-bob"}) {
        testing::write_file(cedar_dir() / "docs" / name, "x");
    }
    // The name fits the numbered form, so only being a directory rules it out.
    std::filesystem::create_directories(cedar_dir() / "docs" / "f.txt.conflict-bob-4");
    // Kept by an earlier `--keep both`: an ordinary file now.
    config->store_currentsnapshot_state("docs/f.txt.conflict-bob-3", cedar::fs::PathState{1, 1, 1});

    EXPECT_EQ(find_conflict_files(*config, "docs/f.txt", {"bob"}),
              (std::vector<std::string>{"docs/f.txt.conflict-bob", "docs/f.txt.conflict-bob-2"}));
    // The result is empty although carol's file is gone afterwards, so it is not a list of removed
    // paths.
    EXPECT_EQ(remove_conflict_files(*config, "docs/f.txt", {"bob", "carol"}), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(cedar_dir() / "docs" / "f.txt.conflict-carol"));
    EXPECT_TRUE(std::filesystem::exists(cedar_dir() / "docs" / "f.txt.conflict-bob-3"));
    EXPECT_TRUE(std::filesystem::exists(cedar_dir() / "docs" / "f.txt.conflict-bobby"));
    EXPECT_TRUE(std::filesystem::exists(cedar_dir() / "docs" / "g.txt.conflict-bob"));
}

TEST_F(ConflictFilesTest, nothing_is_removed_through_a_link_out_of_the_folder) {
    auto config = folder();
    const auto outside = dir_ / "outside";
    std::filesystem::create_directories(outside / "sub");
    testing::write_file(outside / "f.txt.conflict-bob", "not the folder's");
    testing::write_file(outside / "sub" / "f.txt.conflict-bob", "not the folder's");
    std::filesystem::create_directory_symlink(outside, cedar_dir() / "linked");
    // In the second path the link is a grandparent and "sub" a real directory, so checking only
    // the immediate parent would miss it.
    for (const auto* relpath : {"linked/f.txt", "linked/sub/f.txt"}) {
        EXPECT_EQ(find_conflict_files(*config, relpath, {"bob"}), std::vector<std::string>{}) << relpath;
        remove_conflict_files(*config, relpath, {"bob"});
    }
    EXPECT_TRUE(std::filesystem::exists(outside / "f.txt.conflict-bob"));
    EXPECT_TRUE(std::filesystem::exists(outside / "sub" / "f.txt.conflict-bob"));
}

}  // namespace
}  // namespace cedar::engine
