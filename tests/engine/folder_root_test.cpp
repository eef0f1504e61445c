// Which directory counts as the folder's, and the pause of a folder whose directory is gone or
// replaced, against real directories and a real folder database.
#include "engine/folder_root.h"

#include "config/errors.h"
#include "config/folder_fixture.h"
#include "fs/directory_identity.h"
#include "recording_status.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace cedar::engine {
namespace {

namespace stdfs = std::filesystem;

// The tests lose and restore the directory by renaming it. A rename keeps device and inode, so the
// directory that comes back from aside() is still the one the database recorded.
class FolderRootTest : public testing::FolderTest {
protected:
    stdfs::path aside() const { return dir_ / "aside"; }

    testing::RecordingStatus status_;
};

// One watch lives through both cases and has to recover by itself: no accept() is called between
// losing the directory and finding it available again.
TEST_F(FolderRootTest, a_missing_or_replaced_directory_pauses_the_folder_until_its_own_is_back) {
    auto config = folder();
    FolderRootWatch watch(*config, status::FolderStatus("default", status_));
    ASSERT_TRUE(watch.available());
    const struct {
        std::string what;
        std::function<void()> lose;
        FolderRootUnavailable::Reason reason;
    } cases[] = {
        {"missing", [&] { stdfs::rename(cedar_dir(), aside()); }, FolderRootUnavailable::Reason::missing},
        {"replaced",
         [&] {
             stdfs::rename(cedar_dir(), aside());
             stdfs::create_directory(cedar_dir());
         },
         FolderRootUnavailable::Reason::replaced},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.lose();
        try {
            open_folder_root(*config);
            ADD_FAILURE() << "the folder's directory was taken for its own";
        } catch (const FolderRootUnavailable& e) {
            // The reason tells an empty path from a path where a different directory stands.
            // Another exception type would escape the catch and fail the test.
            EXPECT_EQ(e.reason, c.reason);
        }
        // Reported once however often it is checked, with the way out named.
        EXPECT_FALSE(watch.available());
        EXPECT_FALSE(watch.available());
        auto errors = status_.errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("run 'cedar-folder accept-root --name default'"), std::string::npos) << errors[0];

        // In the missing case nothing is here and remove_all does nothing. In the replaced case it
        // clears the substitute before the original is renamed back.
        stdfs::remove_all(cedar_dir());
        stdfs::rename(aside(), cedar_dir());
        EXPECT_TRUE(watch.available());
        EXPECT_NO_THROW(open_folder_root(*config));
        // Empties the recorded status, so that the count of one error starts afresh in the next
        // case.
        status_.take();
    }
}

// Accepting records the identity of the directory, not just its path, so the former directory no
// longer counts once another one was accepted.
TEST_F(FolderRootTest, accepting_takes_the_directory_now_there_as_the_folders) {
    auto config = folder();
    FolderRootWatch watch(*config, status::FolderStatus("default", status_));
    stdfs::rename(cedar_dir(), aside());
    try {
        watch.accept();
        ADD_FAILURE() << "accepted a directory that is not there";
    } catch (const config::APIError& e) {
        EXPECT_EQ(e.code(), 409);
    }
    // The refused accept() must leave the folder paused.
    EXPECT_FALSE(watch.available());

    stdfs::create_directory(cedar_dir());
    watch.accept();
    EXPECT_TRUE(watch.available());
    EXPECT_EQ(config->root_identity(), cedar::fs::directory_identity(cedar_dir()));
    // The old directory, back at the path, is now the stranger.
    stdfs::rename(cedar_dir(), dir_ / "new");
    stdfs::rename(aside(), cedar_dir());
    EXPECT_FALSE(watch.available());
}

TEST_F(FolderRootTest, a_folder_without_a_recorded_directory_records_it_when_the_directory_exists) {
    folder();
    const config::SQLite3DatabaseLocation location{folder()->stash_path().parent_path() / "state.sqlite"};
    // The order matters: the first round moves the directory aside and the second brings it back
    // from there.
    for (bool present : {false, true}) {
        SCOPED_TRACE(present);
        if (present) {
            stdfs::rename(aside(), cedar_dir());
        } else {
            stdfs::rename(cedar_dir(), aside());
        }
        auto connection = config::open_folder_database(location);
        // Cleared before the config object is built on this connection, so it starts without an
        // identity, as the assertion below confirms.
        connection->execute("UPDATE config SET root_device = NULL, root_inode = NULL");
        config::CedarFolderConfig legacy("default", std::move(connection), folder_clock_);
        ASSERT_EQ(legacy.root_identity(), std::nullopt);
        record_folder_root_if_unknown(legacy);
        // With the directory absent the identity has to stay unset; the second round then finds it
        // still unknown and fills it in.
        EXPECT_EQ(legacy.root_identity(), present ? cedar::fs::directory_identity(cedar_dir()) : std::nullopt);
    }
}

}  // namespace
}  // namespace cedar::engine
