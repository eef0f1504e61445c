// A file's history and restoring from it, with two real daemons sharing one folder through one
// real cedar-grove node, driven through the command line (`history`, `restore`) and the API.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "process.h"
#include "support/node_suite.h"
#include "two_daemons.h"

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Runs alice's and bob's daemons over one shared folder and checks which versions of a file are
// listed and what restoring one does. alice_writes makes a version and returns once bob has it, so
// successive calls give separate, ordered versions. The tests then read identifiers from the JSON
// that history parses and pass them to restore, on either daemon, and use both_hold to see that
// the two directories agree. Listing therefore comes before restoring, and new content has to have
// arrived on the other device before the next step builds on it.
class HistoryRestore : public cedar::testing::NodeSuite<> {
protected:
    HistoryRestore() : folder_(*node_, temp_.path(), io_) {}

    void SetUp() override {
        // The reset goes to the node before set_up, so that it cannot touch what set_up creates
        // there.
        node_->control(io_, "reset");
        folder_.set_up();
    }
    // TearDown runs before the fixture's members are destroyed, so the daemons are stopped while
    // their temporary directory still exists.
    void TearDown() override { folder_.stop_daemons(); }

    ProcessResult cedar(DaemonProcess& daemon, std::vector<std::string> arguments) {
        return TwoDaemonFolder::cedar(daemon.config_dir(), std::move(arguments));
    }
    // `history --json` of `relpath` as `daemon` answers it.
    Json history(DaemonProcess& daemon, const std::string& relpath) {
        auto result = cedar(daemon, {"history", "--folder", folder_name, relpath, "--json"});
        // gtest's ASSERT macros need a function that returns void, so a failed command is only
        // recorded here. Output that is not JSON then makes the parse throw, which also fails the
        // test.
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        return Json::parse(result.out);
    }
    // The status is left to the caller, because some tests expect a refusal. `more` goes after the
    // identifier, for example {"--to", "notes-old.txt"}.
    ProcessResult restore(DaemonProcess& daemon, const std::string& relpath, const std::string& id,
                          std::vector<std::string> more = {}) {
        std::vector<std::string> arguments{"restore", "--folder", folder_name, relpath, "--version", id};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return cedar(daemon, std::move(arguments));
    }
    // Alice writes `text` and it reaches bob (so it is uploaded).
    void alice_writes(const std::string& relpath, const std::string& text) {
        write_version(folder_.alice_dir() / relpath, text);
        folder_.scan(alice_);
        // The wait compares content, so `text` must differ from what bob already holds, or it
        // would end before the new version arrives. A failed ASSERT leaves only this helper; the
        // calling test carries on.
        ASSERT_TRUE(folder_.poll_until({&bob_}, [&] { return content_of(folder_.bob_dir() / relpath) == text; }))
            << bob_.log();
    }
    // With std::nullopt this holds only when content_of gives no value on either device, which is
    // how a test waits for a deletion to spread.
    bool both_hold(const std::string& relpath, const std::optional<std::string>& text) {
        return content_of(folder_.alice_dir() / relpath) == text && content_of(folder_.bob_dir() / relpath) == text;
    }

    TempDir temp_;
    asio::io_context io_;
    // Members are constructed in the order they are declared: this one takes temp_ and io_, and
    // the references below are taken from it. Moving it above or below them would use objects that
    // do not exist yet.
    TwoDaemonFolder folder_;
    DaemonProcess& alice_ = folder_.alice();
    DaemonProcess& bob_ = folder_.bob();
};

TEST_F(HistoryRestore, three_edits_are_listed_newest_first_and_the_first_comes_back_everywhere) {
    // The texts have 3, 4 and 5 characters, so the size alone tells which version an entry is:
    // newest first gives 5, 4, 3.
    alice_writes("plan.txt", "one");
    alice_writes("plan.txt", "two!");
    alice_writes("plan.txt", "three");
    auto versions = history(alice_, "plan.txt");
    // An ASSERT, because the lines below index up to versions[2].
    ASSERT_EQ(versions.size(), 3u) << versions.dump();
    EXPECT_EQ(versions[0]["size"], 5);
    EXPECT_EQ(versions[1]["size"], 4);
    EXPECT_EQ(versions[2]["size"], 3);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(versions[i]["author"], "alice");
        EXPECT_EQ(versions[i]["deleted"], false);
        EXPECT_EQ(versions[i]["current"], i == 0);
        EXPECT_EQ(versions[i]["id"].get<std::string>().size(), 16u);
        EXPECT_TRUE(versions[i]["modified"].is_number());
    }
    // The same identifiers from the other device, and after a restart.
    auto from_bob = history(bob_, "plan.txt");
    ASSERT_EQ(from_bob.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(from_bob[i]["id"], versions[i]["id"]);
    // Identifiers must outlive the daemon process: after the restart, the oldest version still has
    // the one listed before.
    ASSERT_EQ(alice_.stop(), 0) << alice_.log();
    alice_.start();
    EXPECT_EQ(history(alice_, "plan.txt")[2]["id"], versions[2]["id"]);

    // A page, and what follows it.
    auto first_page = cedar(alice_, {"history", "--folder", folder_name, "plan.txt", "--limit", "2"});
    ASSERT_EQ(first_page.status, 0) << first_page.err;
    // Three versions with a limit of 2 leave one unseen. The text output must then offer the
    // identifier of the last version shown, versions[1], as the place to continue from.
    EXPECT_NE(first_page.out.find("--after " + versions[1]["id"].get<std::string>()), std::string::npos)
        << first_page.out;
    auto rest = cedar(alice_, {"history", "--folder", folder_name, "plan.txt", "--json", "--after",
                               versions[1]["id"].get<std::string>()});
    ASSERT_EQ(rest.status, 0) << rest.err;
    // `--after` excludes the version it names, so exactly the oldest one is left, with the same
    // fields as in the full listing.
    EXPECT_EQ(Json::parse(rest.out), Json::array({versions[2]}));

    // versions[2] is the oldest, with the text "one". The JSON string converts implicitly to the
    // std::string parameter.
    auto restored = restore(alice_, "plan.txt", versions[2]["id"]);
    ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
    ASSERT_TRUE(folder_.poll_until({&bob_}, [&] { return both_hold("plan.txt", "one"); })) << bob_.log();
    // A new version, descending from the current one: no conflict, four versions.
    EXPECT_EQ(folder_.conflicts(bob_), Json::object());
    auto after = history(bob_, "plan.txt");
    ASSERT_EQ(after.size(), 4u) << after.dump();
    // The restored text is listed as the newest version, so the sizes now run 3, 5, 4, 3 and the
    // old entry stays in place.
    EXPECT_EQ(after[0]["size"], 3);
    EXPECT_EQ(after[0]["current"], true);

    // An identifier that names no version, and one of a deletion, are refused.
    auto unknown = restore(alice_, "plan.txt", "0000000000000000");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("No version '0000000000000000' of 'plan.txt'"), std::string::npos) << unknown.err;
}

TEST_F(HistoryRestore, a_deleted_file_is_listed_and_its_restoration_reaches_every_device) {
    alice_writes("gone.txt", "keep me");
    // Nothing tells the daemon about the removal; the scan that follows has to notice the missing
    // file and publish a deletion.
    fs::remove(folder_.alice_dir() / "gone.txt");
    folder_.scan(alice_);
    ASSERT_TRUE(folder_.poll_until({&bob_}, [&] { return both_hold("gone.txt", std::nullopt); })) << bob_.log();

    // Bob is asked although alice removed the file, so the list must come from what was shared and
    // name her as the author.
    auto listed = cedar(bob_, {"history", "--folder", folder_name, "--deleted", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto deleted = Json::parse(listed.out);
    ASSERT_EQ(deleted.size(), 1u) << deleted.dump();
    EXPECT_EQ(deleted[0]["relpath"], "gone.txt");
    EXPECT_EQ(deleted[0]["author"], "alice");
    EXPECT_TRUE(deleted[0]["deleted-at"].is_number());

    auto versions = history(bob_, "gone.txt");
    // The deletion counts as a version of its own: index 0 is the deletion and index 1 is the
    // content "keep me".
    ASSERT_EQ(versions.size(), 2u) << versions.dump();
    EXPECT_EQ(versions[0]["deleted"], true);
    EXPECT_EQ(versions[0]["current"], true);
    // The deleted list gives the identifier of the deletion, not of the last content. That one is
    // refused below, so the version to restore has to be taken from the history.
    EXPECT_EQ(versions[0]["id"], deleted[0]["id"]);
    auto of_deletion = restore(bob_, "gone.txt", versions[0]["id"]);
    EXPECT_EQ(of_deletion.status, 1);
    EXPECT_NE(of_deletion.err.find("is a deletion"), std::string::npos) << of_deletion.err;

    // Restored on bob, it comes back on alice too.
    auto restored = restore(bob_, "gone.txt", versions[1]["id"]);
    ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
    ASSERT_TRUE(folder_.poll_until({&alice_}, [&] { return both_hold("gone.txt", "keep me"); })) << alice_.log();
    EXPECT_EQ(folder_.conflicts(alice_), Json::object());
    auto after = cedar(alice_, {"history", "--folder", folder_name, "--deleted", "--json"});
    // Once the file is back, its current version is no longer a deletion, so the list is empty.
    EXPECT_EQ(Json::parse(after.out), Json::array());
}

TEST_F(HistoryRestore, a_version_restored_beside_the_file_is_a_new_file_and_both_devices_authors_are_listed) {
    alice_writes("notes.txt", "alice's first");
    // Bob edits only after alice_writes has seen her text reach him, so his version follows hers
    // and the history stays a single line of two.
    write_version(folder_.bob_dir() / "notes.txt", "bob's answer");
    folder_.scan(bob_);
    ASSERT_TRUE(folder_.poll_until({&alice_}, [&] { return both_hold("notes.txt", "bob's answer"); }))
        << alice_.log();
    auto versions = history(alice_, "notes.txt");
    ASSERT_EQ(versions.size(), 2u) << versions.dump();
    EXPECT_EQ(versions[0]["author"], "bob");
    EXPECT_EQ(versions[1]["author"], "alice");

    auto beside = restore(alice_, "notes.txt", versions[1]["id"], {"--to", "notes-old.txt"});
    ASSERT_EQ(beside.status, 0) << beside.out << beside.err;
    ASSERT_TRUE(folder_.poll_until({&bob_}, [&] { return both_hold("notes-old.txt", "alice's first"); }))
        << bob_.log();
    // Restoring under another name leaves the current content of the original path alone.
    EXPECT_TRUE(both_hold("notes.txt", "bob's answer"));
    // It never replaces a file that is there.
    auto taken = restore(alice_, "notes.txt", versions[1]["id"], {"--to", "notes-old.txt"});
    // The first restore created the target, so the same command is now refused, even though the
    // content would be identical.
    EXPECT_EQ(taken.status, 1);
    EXPECT_NE(taken.err.find("'notes-old.txt' already exists"), std::string::npos) << taken.err;
}

}  // namespace
}  // namespace cedar::testing
