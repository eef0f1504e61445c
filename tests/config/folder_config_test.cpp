/*
 * Follows a folder through its life: created from settings, opened through the global
 * configuration, and removed again. Creation makes a state directory with a database and a stash
 * and adds an entry to the global database, so the tests look at both places. A creation that is
 * refused or fails must leave neither behind. Opened folders are shared while somebody holds them,
 * and removal closes the ones still held.
 */
#include "config/folder_config.h"
#include "config/global_config.h"
#include "config/helpers.h"
#include "support/files.h"

#include "folder_fixture.h"

#include <gtest/gtest.h>

namespace cedar::config {
namespace {

namespace stdfs = std::filesystem;
using testing::FolderTest;
using testing::mutable_dircap;

using testing::mode_of;

class FolderConfigTest : public FolderTest {
protected:
    // Finds a folder's files from its name alone, by the same naming function the configuration
    // uses, so a test can look at them without opening the folder.
    stdfs::path state_dir(std::string_view name = "default") { return dir_ / "config" / state_directory_name(name); }

    // Names of the entries of the configuration directory that are state directories.
    std::vector<std::string> state_dirs() {
        // `rfind` with position 0 is a prefix test. It skips the other entries of the directory,
        // such as the global database and the token.
        std::vector<std::string> names;
        for (const auto& entry : stdfs::directory_iterator(dir_ / "config")) {
            auto name = entry.path().filename().string();
            if (name.rfind("folder-", 0) == 0) names.push_back(name);
        }
        return names;
    }
};

TEST_F(FolderConfigTest, creation_makes_the_state_directory_and_database) {
    auto created = config_->create_cedar_folder(settings());
    // Spelled out instead of taken from `state_dir`, so that a change in how the name is derived
    // fails here.
    auto state = dir_ / "config" / "folder-N6juwc4ZaH0TL-KQUdymKdFk4sSVi6FB1fQTOjPwaI8=";
    EXPECT_EQ(mode_of(state), stdfs::perms::owner_all);
    EXPECT_EQ(mode_of(state / "stash"), stdfs::perms::owner_all);
    EXPECT_TRUE(stdfs::is_empty(state / "stash"));

    {
        // A separate connection, closed at the end of the block, reads what creation really wrote
        // to disk instead of what the returned object remembers.
        auto db = SQLite3DatabaseLocation{state / "state.sqlite"}.connect();
        EXPECT_EQ(Schema::get_version(*db), 4);
        // SQLite allows plain columns beside `COUNT(*)`, so a single row gives both the number of
        // config rows and the stored type of the key. For a blob, `length` counts bytes.
        auto rows = db->prepare("SELECT COUNT(*), typeof(author_private_key), length(author_private_key) FROM config");
        rows.step();
        EXPECT_EQ(rows.int64(0), 1);
        EXPECT_EQ(rows.text(1), "blob");
        EXPECT_EQ(rows.int64(2), 56);
        // Lookups of stored snapshots by relpath use an index, which adds no schema version.
        auto plan = db->prepare("EXPLAIN QUERY PLAN SELECT identifier FROM local_snapshots WHERE relpath = 'a'");
        plan.step();
        EXPECT_NE(plan.text(3).find("USING INDEX local_snapshots_relpath"), std::string::npos) << plan.text(3);
        // So do the rows of one snapshot, which reading a file's chain and removing an uploaded
        // snapshot look up by its identifier (a scan of them made uploads quadratic).
        for (std::string table : {"local_snapshot_metadata", "local_snapshot_parent"}) {
            auto by_snapshot =
                db->prepare("EXPLAIN QUERY PLAN SELECT * FROM " + table + " WHERE snapshot_identifier = 'x'");
            by_snapshot.step();
            EXPECT_NE(by_snapshot.text(3).find("USING INDEX " + table + "_snapshot"), std::string::npos)
                << by_snapshot.text(3);
        }
    }
    {
        // Every connection to a folder database commits through a write-ahead log flushed at
        // each commit (synchronous FULL is 2).
        auto db = open_folder_database(SQLite3DatabaseLocation{state / "state.sqlite"});
        auto mode = db->prepare("PRAGMA journal_mode");
        mode.step();
        EXPECT_EQ(mode.text(0), "wal");
        auto synchronous = db->prepare("PRAGMA synchronous");
        synchronous.step();
        EXPECT_EQ(synchronous.int64(0), 2);
    }

    // Since `created` was not cached, this opens the folder anew, and the values compared below
    // have made the round trip through the database.
    auto folder = config_->get_cedar_folder("default");
    EXPECT_NE(folder, created) << "creation does not enter the cache";
    EXPECT_EQ(folder->name(), "default");
    EXPECT_EQ(folder->author().name(), "alice");
    EXPECT_EQ(folder->author().signing_key().seed(), author_.signing_key().seed());
    EXPECT_EQ(folder->stash_path(), state / "stash");
    EXPECT_EQ(folder->cedar_path(), cedar_dir());
    EXPECT_EQ(folder->collective_dircap(), mutable_dircap(0));
    EXPECT_EQ(folder->upload_dircap(), mutable_dircap(1));
    EXPECT_EQ(folder->poll_interval(), 60);
    EXPECT_EQ(folder->scan_interval(), 600);
    EXPECT_TRUE(folder->is_admin());
    EXPECT_EQ(config_->list_cedar_folders(), std::vector<std::string>{"default"});
}

// The configuration directory and a folder's state hold write capabilities and the signing
// key: nobody but the owner may read them, whatever the umask.
TEST_F(FolderConfigTest, configuration_and_folder_state_are_owner_only) {
    config_->create_cedar_folder(settings());
    // No execute bits, because this mode is for a file. SQLite creates databases as 0644 less the
    // umask, so under a common umask such as 022 the file has to be narrowed explicitly.
    const auto owner_rw = stdfs::perms::owner_read | stdfs::perms::owner_write;
    const struct {
        stdfs::path path;
        stdfs::perms mode;
    } cases[] = {
        {dir_ / "config", stdfs::perms::owner_all},
        {state_dir(), stdfs::perms::owner_all},
        {state_dir() / "stash", stdfs::perms::owner_all},
        {state_dir() / "state.sqlite", owner_rw},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mode_of(c.path), c.mode) << c.path;
    }
}

TEST_F(FolderConfigTest, read_only_member_without_scans) {
    auto s = settings("member");
    // Being admin follows from the collective capability: with the read-only form `is_admin` is
    // false, while the writable one in the creation test makes it true.
    s.collective_dircap = mutable_dircap(0).to_readonly();
    s.upload_dircap = std::nullopt;
    s.scan_interval = std::nullopt;
    config_->create_cedar_folder(s);
    // Both folders use the same cedar directory, which creation accepts. It is the name that has
    // to be unique.
    config_->create_cedar_folder(settings("second"));
    auto folder = config_->get_cedar_folder("member");
    EXPECT_EQ(folder->upload_dircap(), std::nullopt);
    EXPECT_EQ(folder->scan_interval(), std::nullopt);
    EXPECT_FALSE(folder->is_admin());
    EXPECT_EQ(config_->list_cedar_folders(), (std::vector<std::string>{"member", "second"}));
}

TEST_F(FolderConfigTest, refused_creations_write_nothing) {
    config_->create_cedar_folder(settings("taken"));
    // Made by hand without a folder entry, so the name "leftover" is free in the global database
    // and only its state directory is in the way.
    stdfs::create_directories(state_dir("leftover"));
    struct Case {
        std::string what;
        FolderSettings settings;
        int code;
        std::string reason;
    };
    // Starts from settings that would be accepted and changes one thing, so each refusal has a
    // single possible cause.
    auto with = [&](std::string name, auto change) {
        auto s = settings(std::move(name));
        change(s);
        return s;
    };
    auto none = [](FolderSettings&) {};
    std::vector<Case> cases;
    cases.push_back({"name", with("a/b", none), 400,
                     "Cedar folder names cannot contain '/', '\\', control characters or unassigned characters."});
    // Zero is the boundary: intervals start at 1. A missing scan interval is allowed and means no
    // scans, but a missing poll interval is not an option.
    cases.push_back({"poll", with("p", [](auto& s) { s.poll_interval = 0; }), 400,
                     "Poll interval must be a positive integer (not '0')."});
    cases.push_back({"scan", with("s", [](auto& s) { s.scan_interval = -3; }), 400,
                     "Scan interval must be a positive integer or null (not '-3')."});
    cases.push_back({"duplicate", with("taken", none), 409, "Already have a cedar-folder named 'taken'"});
    cases.push_back({"missing directory", with("m", [&](auto& s) { s.cedar_path = dir_ / "nowhere"; }), 400,
                     fmt::format("'{}' does not exist", (dir_ / "nowhere").string())});
    // Code 500 and not 400, because the settings themselves are valid and the obstacle lies in the
    // configuration directory.
    cases.push_back({"leftover state directory", with("leftover", none), 500,
                     fmt::format("cedar-folder state directory '{}' already exists", state_dir("leftover").string())});

    // Taken after "taken" and "leftover" exist. The comparison at the end thus shows two things:
    // no refused folder added a directory, and the refusal of "leftover" did not delete the
    // directory it found.
    auto before = state_dirs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            config_->create_cedar_folder(c.settings);
            ADD_FAILURE() << "expected an APIError";
        } catch (const APIError& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.reason(), c.reason);
        }
    }
    EXPECT_EQ(state_dirs(), before);
    EXPECT_EQ(config_->list_cedar_folders(), std::vector<std::string>{"taken"});
}

TEST_F(FolderConfigTest, failure_after_the_database_was_made_removes_the_state_directory) {
    // The trigger sits in the global database and aborts the insert of the folder's entry. The
    // folder's own database is not affected, so the failure has to be cleaned up across two
    // databases and a directory.
    config_->database().execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON cedar_folders BEGIN SELECT RAISE(ABORT, 'injected'); END");
    EXPECT_THROW(config_->create_cedar_folder(settings()), SqliteError);
    EXPECT_TRUE(state_dirs().empty());
    EXPECT_TRUE(config_->list_cedar_folders().empty());
}

TEST_F(FolderConfigTest, one_object_per_folder_while_held) {
    config_->create_cedar_folder(settings());
    // Uses `config_` directly, because the fixture's `folder()` keeps a reference of its own and
    // the object would never expire.
    auto first = config_->get_cedar_folder("default");
    EXPECT_EQ(config_->get_cedar_folder("default"), first);
    std::weak_ptr<CedarFolderConfig> weak = first;
    first.reset();
    EXPECT_TRUE(weak.expired()) << "the cache must not keep a folder alive";
    // With the old object gone, the folder is opened again from its database instead of being
    // reported as missing.
    EXPECT_EQ(config_->get_cedar_folder("default")->name(), "default");
    try {
        config_->get_cedar_folder("other");
        FAIL() << "expected NoSuchCedarFolder";
    } catch (const NoSuchCedarFolder& e) {
        EXPECT_EQ(e.code(), 404);
        EXPECT_EQ(e.reason(), "No such cedar-folder 'other'");
    }
}

TEST_F(FolderConfigTest, removal_forgets_the_folder_and_reports_what_it_could_not_remove) {
    config_->create_cedar_folder(settings());
    // Kept across the removal to show what happens to somebody still using the folder.
    auto held = config_->get_cedar_folder("default");
    // With the stash already gone, removing it must fail, which gives exactly one failure to
    // report.
    stdfs::remove_all(state_dir() / "stash");

    auto failures = config_->remove_cedar_folder("default");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].first, state_dir() / "stash");
    EXPECT_NE(failures[0].second.find("No such file or directory"), std::string::npos) << failures[0].second;
    // A failure on one entry does not stop the removal: it is returned with its path and reason,
    // and the rest, including the state directory, still goes.
    EXPECT_FALSE(stdfs::exists(state_dir()));
    EXPECT_TRUE(config_->list_cedar_folders().empty());
    EXPECT_THROW(config_->get_cedar_folder("default"), NoSuchCedarFolder);
    try {
        // Removal closed the database under the held object. Its next use throws and names the
        // method called, instead of reading a deleted file.
        held->poll_interval();
        FAIL() << "expected ClosedDatabase";
    } catch (const ClosedDatabase& e) {
        EXPECT_STREQ(e.what(), "Tried to operate on a closed database when calling 'poll_interval'.");
    }

    // The name is free again.
    config_->create_cedar_folder(settings());
    // An empty list means that everything was removed. `held` still exists here and does not get
    // in the way of the new folder of the same name.
    EXPECT_TRUE(config_->remove_cedar_folder("default").empty());
    EXPECT_THROW(config_->remove_cedar_folder("default"), NoSuchCedarFolder);
}

TEST_F(FolderConfigTest, folder_database_newer_than_the_software_is_refused) {
    config_->create_cedar_folder(settings());
    // The schema version lives in SQLite's `user_version`. Creation leaves 4, so 5 is one more
    // than this software knows, and opening must refuse it instead of working on an unknown
    // layout.
    SQLite3DatabaseLocation{state_dir() / "state.sqlite"}.connect()->execute("PRAGMA user_version = 5");
    EXPECT_THROW(config_->get_cedar_folder("default"), DatabaseSchemaTooNew);
}

}  // namespace
}  // namespace cedar::config
