// The start-up settling of what a process stopped in the middle of a write leaves in the folder
// and in its database, on a real directory tree and a real folder database.
#include "engine/crash_leftovers.h"

#include "config/errors.h"
#include "config/folder_fixture.h"
#include "fs/path_state.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cedar::engine {
namespace {

using testing::content_of;
using testing::write_file;

namespace stdfs = std::filesystem;

class CrashLeftoversTest : public testing::FolderTest {
protected:
    stdfs::path at(const std::string& relpath) const { return cedar_dir() / relpath; }
    std::string me() { return folder()->author().name(); }
};

TEST_F(CrashLeftoversTest, set_aside_entries_go_back_or_to_a_conflict_name_and_temporary_copies_go) {
    // Set aside, and nothing placed yet.
    write_file(at("a.txt.0123456789abcdef.snaptmp"), "a, set aside");
    // Set aside, and something took the name since: the download or a local file.
    write_file(at("sub/b.txt"), "b, placed");
    write_file(at("sub/b.txt.0123456789abcdef.snaptmp"), "b, set aside");
    write_file(at("sub/b.txt.conflict-" + me()), "b, an earlier conflict");
    // Set aside under the name kept for entries whose name is too long to be carried.
    write_file(at("fedcba9876543210.aside.snaptmp"), "long, set aside");
    // The same, for files whose recorded version is what was set aside.
    for (const auto* name : {"c.txt", "d.txt"}) {
        write_file(at(name), std::string("recorded ") + name);
        folder()->store_currentsnapshot_state(name, fs::get_pathinfo(at(name)).state);
        stdfs::rename(at(name), at(std::string(name) + ".0123456789abcdef.snaptmp"));
    }
    write_file(at("d.txt"), "d, placed");
    // A copy on its way in from the stash, and a file of the user's that only ends alike.
    write_file(at("sub/0123456789abcdef.snaptmp"), "a copy of a download");
    write_file(at("mine.snaptmp"), "the user's");

    settle_interrupted_writes(*folder());

    EXPECT_EQ(content_of(at("a.txt")), "a, set aside");
    EXPECT_EQ(content_of(at("sub/b.txt")), "b, placed");
    EXPECT_EQ(content_of(at("sub/b.txt.conflict-" + me())), "b, an earlier conflict");
    EXPECT_EQ(content_of(at("sub/b.txt.conflict-" + me() + "-2")), "b, set aside");
    EXPECT_EQ(content_of(at("fedcba9876543210.aside.conflict-" + me())), "long, set aside");
    EXPECT_EQ(content_of(at("mine.snaptmp")), "the user's");
    // The recorded version is back, and still counts as unchanged; or it is gone, the grid
    // holding it.
    EXPECT_EQ(content_of(at("c.txt")), "recorded c.txt");
    EXPECT_EQ(folder()->get_currentsnapshot_pathstate("c.txt"), fs::get_pathinfo(at("c.txt")).state);
    EXPECT_EQ(content_of(at("d.txt")), "d, placed");
    EXPECT_FALSE(stdfs::exists(at("d.txt.conflict-" + me())));
    EXPECT_FALSE(stdfs::exists(at("d.txt.0123456789abcdef.snaptmp")));
    EXPECT_FALSE(stdfs::exists(at("a.txt.0123456789abcdef.snaptmp")));
    EXPECT_FALSE(stdfs::exists(at("sub/b.txt.0123456789abcdef.snaptmp")));
    EXPECT_FALSE(stdfs::exists(at("fedcba9876543210.aside.snaptmp")));
    EXPECT_FALSE(stdfs::exists(at("sub/0123456789abcdef.snaptmp")));
}

TEST_F(CrashLeftoversTest, a_pending_placement_is_recorded_only_when_the_folder_holds_what_it_would_place) {
    constexpr std::int64_t remote_mtime = 1700000000;
    const fs::PathState six_bytes{6, fs::seconds_to_ns(remote_mtime), std::nullopt};
    struct Case {
        std::string relpath;
        std::optional<fs::PathState> placed;            // what the record says the write leaves
        std::function<void(const stdfs::path&)> disk;  // what the folder holds at start
        bool recorded;
    };
    std::vector<Case> cases{
        {"placed.txt", six_bytes, [&](const stdfs::path& p) { write_file(p, "theirs", remote_mtime); }, true},
        {"not-placed.txt", six_bytes, [](const stdfs::path& p) { write_file(p, "the older local one"); }, false},
        {"touched-since.txt", six_bytes, [](const stdfs::path& p) { write_file(p, "THEIRS", remote_mtime + 1); },
         false},
        {"never-there.txt", six_bytes, [](const stdfs::path&) {}, false},
        {"a-link.txt", six_bytes,
         [&](const stdfs::path& p) {
             write_file(at("target"), "theirs", remote_mtime);
             stdfs::create_symlink("target", p);
         },
         false},
        {"deleted.txt", std::nullopt, [](const stdfs::path&) {}, true},
        {"not-deleted.txt", std::nullopt, [](const stdfs::path& p) { write_file(p, "still here"); }, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto remote = testing::remote_snapshot(c.relpath, "bob", ++n, !c.placed);
        folder()->store_pending_placement(c.relpath, remote, c.placed);
        c.disk(at(c.relpath));
    }

    settle_interrupted_writes(*folder());

    n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relpath);
        auto remote = testing::remote_snapshot(c.relpath, "bob", ++n, !c.placed);
        if (c.recorded) {
            EXPECT_EQ(folder()->get_remotesnapshot(c.relpath), remote.capability);
            auto disk = fs::get_pathinfo(at(c.relpath)).state;
            EXPECT_EQ(folder()->get_currentsnapshot_pathstate(c.relpath), disk.value_or(fs::PathState{}));
        } else {
            EXPECT_THROW(folder()->get_currentsnapshot_pathstate(c.relpath), config::NotFound);
        }
    }
    EXPECT_TRUE(folder()->get_pending_placements().empty());
}

}  // namespace
}  // namespace cedar::engine
