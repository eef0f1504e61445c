// Conflicts that end: daemons sharing one folder through one real cedar-grove node, brought
// into conflict by edits made on two devices at once and resolved with `cedar-folder resolve`.
// Afterwards every device holds the kept version, no conflict is left anywhere, and changes
// flow again in both directions.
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

const std::string& folder_name = TwoDaemonFolder::folder_name;

class ConflictResolution : public cedar::testing::NodeSuite<> {
protected:
    ConflictResolution() : folder_(*node_, temp_.path(), io_) {}

    void SetUp() override {
        node_->control(io_, "reset");
        folder_.set_up();
    }
    void TearDown() override { folder_.stop_daemons(); }

    fs::path dir(DaemonProcess& daemon) {
        return &daemon == &alice_ ? folder_.alice_dir() : &daemon == &bob_ ? folder_.bob_dir() : carol_dir_;
    }
    std::optional<std::string> content(DaemonProcess& daemon, const std::string& relpath) {
        return content_of(dir(daemon) / relpath);
    }
    Json conflicts(DaemonProcess& daemon) { return folder_.conflicts(daemon); }
    void scan(DaemonProcess& daemon) { folder_.scan(daemon); }
    bool poll_until(std::vector<DaemonProcess*> daemons, const std::function<bool()>& done) {
        return folder_.poll_until(std::move(daemons), done);
    }
    ProcessResult cedar(DaemonProcess& daemon, std::vector<std::string> arguments) {
        return TwoDaemonFolder::cedar(daemon.config_dir(), std::move(arguments));
    }
    ProcessResult resolve(DaemonProcess& daemon, const std::string& relpath, const std::string& keep) {
        return cedar(daemon, {"resolve", "--folder", folder_name, relpath, "--keep", keep});
    }
    std::string logs() {
        std::string text = "alice:\n" + alice_.log() + "\nbob:\n" + bob_.log();
        for (auto* daemon : {&alice_, &bob_}) {
            text += "\nconflicts: " + conflicts(*daemon).dump() + "\nfiles:";
            for (const auto& name : tree(dir(*daemon))) text += " " + name + "=" + content(*daemon, name).value_or("?");
        }
        return text;
    }

    // Every daemon in `all` holds `text` at `relpath` and none has a conflict.
    bool agreed(const std::vector<DaemonProcess*>& all, const std::string& relpath, const std::string& text) {
        for (auto* daemon : all) {
            if (content(*daemon, relpath) != text || conflicts(*daemon) != Json::object()) return false;
        }
        return true;
    }

    // `relpath` reaches every daemon from alice, then alice and bob edit it at once until both
    // record the conflict.
    void make_conflict(const std::string& relpath, const std::vector<DaemonProcess*>& all) {
        write_version(folder_.alice_dir() / relpath, "first");
        scan(alice_);
        ASSERT_TRUE(poll_until(all, [&] {
            for (auto* daemon : all) {
                if (content(*daemon, relpath) != "first") return false;
            }
            return true;
        })) << logs();
        write_version(folder_.alice_dir() / relpath, "alice's edit");
        write_version(folder_.bob_dir() / relpath, "bob's edit");
        scan(alice_);
        scan(bob_);
        ASSERT_TRUE(poll_until({&alice_, &bob_}, [&] {
            return conflicts(alice_).contains(relpath) && conflicts(bob_).contains(relpath);
        })) << logs();
    }

    // Changes made after the resolution travel both ways without a new conflict.
    void changes_flow_both_ways(const std::vector<DaemonProcess*>& all, const std::string& relpath) {
        write_version(folder_.alice_dir() / relpath, "alice again");
        scan(alice_);
        ASSERT_TRUE(poll_until(all, [&] { return agreed(all, relpath, "alice again"); })) << logs();
        write_version(folder_.bob_dir() / relpath, "bob again");
        scan(bob_);
        ASSERT_TRUE(poll_until(all, [&] { return agreed(all, relpath, "bob again"); })) << logs();
    }

    TempDir temp_;
    asio::io_context io_;
    TwoDaemonFolder folder_;
    DaemonProcess& alice_ = folder_.alice();
    DaemonProcess& bob_ = folder_.bob();
    fs::path carol_dir_;
};

TEST_F(ConflictResolution, each_way_of_resolving_ends_the_conflict_on_both_devices) {
    struct Case {
        std::string keep;
        std::string kept;
        bool conflict_file_kept;
    };
    const std::vector<Case> cases = {
        {"mine", "bob's edit", false},
        {"theirs", "alice's edit", false},
        {"both", "bob's edit", true},
    };
    for (const auto& c : cases) make_conflict(c.keep + ".txt", {&alice_, &bob_});

    // The refusals first: a path that is not conflicted, a --keep that means nothing.
    write_version(folder_.bob_dir() / "calm.txt", "calm");
    scan(bob_);
    auto calm = resolve(bob_, "calm.txt", "mine");
    EXPECT_EQ(calm.status, 1);
    EXPECT_NE(calm.err.find("'calm.txt' has no conflict to resolve"), std::string::npos) << calm.err;
    auto bad = resolve(bob_, "mine.txt", "ours");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("--keep must be one of: mine, theirs, both"), std::string::npos) << bad.out;

    for (const auto& c : cases) {
        auto resolved = resolve(bob_, c.keep + ".txt", c.keep);
        ASSERT_EQ(resolved.status, 0) << resolved.out << resolved.err;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep);
        const auto relpath = c.keep + ".txt";
        const auto conflict_file = relpath + ".conflict-alice";
        ASSERT_TRUE(poll_until({&alice_, &bob_}, [&] {
            return agreed({&alice_, &bob_}, relpath, c.kept) &&
                   !fs::exists(folder_.alice_dir() / (relpath + ".conflict-bob")) &&
                   (!c.conflict_file_kept || content(alice_, conflict_file) == "alice's edit");
        })) << logs();
        EXPECT_EQ(fs::exists(folder_.bob_dir() / conflict_file), c.conflict_file_kept);
    }
    // Still kept after the next scan and poll: it is an ordinary file now.
    scan(bob_);
    EXPECT_EQ(content(bob_, "both.txt.conflict-alice"), "alice's edit");
    for (const auto& c : cases) changes_flow_both_ways({&alice_, &bob_}, c.keep + ".txt");
}

TEST_F(ConflictResolution, a_third_device_takes_the_resolution_without_a_conflict_of_its_own) {
    auto& carol = folder_.add_device("carol");
    carol_dir_ = folder_.dir_of("carol");
    const std::vector<DaemonProcess*> all{&alice_, &bob_, &carol};
    make_conflict("notes.txt", all);
    // Carol took one of the two edits and may conflict with the other; bob's resolution
    // descends from both, so every device takes it.
    auto resolved = resolve(bob_, "notes.txt", "mine");
    ASSERT_EQ(resolved.status, 0) << resolved.out << resolved.err;
    ASSERT_TRUE(poll_until(all, [&] { return agreed(all, "notes.txt", "bob's edit"); }))
        << logs() << "\ncarol:\n" << carol.log();
    EXPECT_FALSE(fs::exists(carol_dir_ / "notes.txt.conflict-bob"));
    EXPECT_FALSE(fs::exists(carol_dir_ / "notes.txt.conflict-alice"));
    changes_flow_both_ways(all, "notes.txt");
}

TEST_F(ConflictResolution, an_edit_made_on_the_other_side_meanwhile_is_never_lost) {
    make_conflict("notes.txt", {&alice_, &bob_});
    // Alice goes on editing while bob resolves: her edit is not in bob's resolution, so it
    // meets it as a new conflict, with both versions on her disk.
    write_version(folder_.alice_dir() / "notes.txt", "alice kept editing");
    scan(alice_);
    auto resolved = resolve(bob_, "notes.txt", "mine");
    ASSERT_EQ(resolved.status, 0) << resolved.out << resolved.err;
    // The first conflict left "notes.txt.conflict-bob"; the new one goes beside it.
    ASSERT_TRUE(poll_until({&alice_, &bob_}, [&] {
        return content(alice_, "notes.txt.conflict-bob-2") == "bob's edit" && conflicts(bob_) == Json::object();
    })) << logs();
    EXPECT_EQ(content(alice_, "notes.txt"), "alice kept editing");
    EXPECT_EQ(conflicts(alice_), (Json{{"notes.txt", {"bob"}}}));

    // Alice resolves in turn, and her edit reaches bob as the next version.
    auto again = resolve(alice_, "notes.txt", "mine");
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    ASSERT_TRUE(poll_until({&alice_, &bob_}, [&] { return agreed({&alice_, &bob_}, "notes.txt", "alice kept editing"); }))
        << logs();
    changes_flow_both_ways({&alice_, &bob_}, "notes.txt");
}

TEST_F(ConflictResolution, a_conflict_survives_a_restart_and_is_resolved_after_it) {
    make_conflict("notes.txt", {&alice_, &bob_});
    ASSERT_EQ(bob_.stop(), 0) << bob_.log();
    bob_.start();
    EXPECT_EQ(conflicts(bob_), (Json{{"notes.txt", {"alice"}}}));
    auto resolved = cedar(bob_, {"resolve", "--folder", folder_name, "notes.txt", "--keep", "theirs", "--from", "alice"});
    ASSERT_EQ(resolved.status, 0) << resolved.out << resolved.err;
    EXPECT_EQ(content(bob_, "notes.txt"), "alice's edit");
    EXPECT_FALSE(fs::exists(folder_.bob_dir() / "notes.txt.conflict-alice"));
    ASSERT_TRUE(poll_until({&alice_, &bob_}, [&] { return agreed({&alice_, &bob_}, "notes.txt", "alice's edit"); }))
        << logs();
    changes_flow_both_ways({&alice_, &bob_}, "notes.txt");
}

}  // namespace
}  // namespace cedar::testing
