// Ignore patterns with two real daemons and a real node: what `.cedarignore` ignores stays on
// its device, and `cedar-folder ignored` says which patterns hold and which one decides a path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_process.h"
#include "process.h"
#include "support/node_suite.h"
#include "two_daemons.h"

namespace cedar::testing {
namespace {

using Json = nlohmann::ordered_json;

// Checks that files ignored on alice's device never reach bob, and that the `ignored` command
// explains its decisions. The test writes an ignore file and a mix of wanted and unwanted files,
// syncs once, and compares bob's whole tree. It then asks alice's device about single paths, the
// full listing and the JSON form, whose line numbers all refer to the ignore file written at the
// start.
class Ignore : public cedar::testing::NodeSuite<> {
protected:
    Ignore() : folder_(*node_, temp_.path(), io_) {}

    void SetUp() override {
        node_->control(io_, "reset");
        folder_.set_up();
    }
    void TearDown() override { folder_.stop_daemons(); }

    // With an empty `more` the command lists the patterns; with a path it explains that path.
    ProcessResult ignored(std::vector<std::string> more) {
        std::vector<std::string> arguments{"ignored", "--folder", folder_name};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return TwoDaemonFolder::cedar(folder_.alice().config_dir(), std::move(arguments));
    }

    TempDir temp_;
    asio::io_context io_;
    TwoDaemonFolder folder_;
};

TEST_F(Ignore, the_ignore_file_travels_what_it_ignores_does_not_and_the_command_says_why) {
    const auto alice = folder_.alice_dir();
    // The line numbers expected below depend on this text: 1 is `build/`, 2 is `*.log`, 3 is the
    // exception and 4 is malformed. keep.log matches both 2 and 3, and the later line decides.
    write_version(alice / ".cedarignore", "build/\n*.log\n!keep.log\n[oops\n");
    write_version(alice / "build/out.o", "object");
    write_version(alice / "debug.log", "noise");
    write_version(alice / "keep.log", "wanted");
    write_version(alice / "notes.txt~", "backup");
    folder_.scan(folder_.alice());
    ASSERT_TRUE(folder_.poll_until({&folder_.bob()}, [&] {
        return content_of(folder_.bob_dir() / "keep.log") == "wanted" &&
               content_of(folder_.bob_dir() / ".cedarignore").has_value();
    })) << folder_.bob().log();
    // The files were all written before the one scan, so an exact comparison also shows that
    // build/out.o, debug.log and notes.txt~ were left out.
    EXPECT_EQ(tree(folder_.bob_dir()), (std::vector<std::string>{".cedarignore", "keep.log"}));

    struct Case {
        std::string path;
        std::string answer;
    };
    // src/main.c is never created: the answer depends on the patterns, not on the file being
    // there.
    for (const auto& c : std::vector<Case>{
             {"build/out.o", "'build/out.o' is ignored: it is below 'build', which matches 'build/' (line 1 of "
                             ".cedarignore)\n"},
             {"build", "'build' is ignored: it matches 'build/' (line 1 of .cedarignore)\n"},
             {"keep.log", "'keep.log' is not ignored: it matches '!keep.log' (line 3 of .cedarignore)\n"},
             {"notes.txt~", "'notes.txt~' is ignored: it matches '*~' (built-in: backup copies of many editors)\n"},
             {"src/main.c", "'src/main.c' is not ignored: no pattern matches it\n"},
         }) {
        auto result = ignored({c.path});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.answer);
    }

    auto listing = ignored({});
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_NE(listing.out.find("  *.swp "), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("  build/ "), std::string::npos) << listing.out;
    // The malformed line is reported while the other lines stay in force.
    EXPECT_NE(listing.out.find("  line 4: '[oops': a '[' is not closed\n"), std::string::npos) << listing.out;

    auto json = ignored({"--json", "debug.log"});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto answer = Json::parse(json.out);
    // The path's "rule" is an index into the "rules" array, not a copy of the rule.
    const auto& rule = answer["rules"][answer["path"]["rule"].get<std::size_t>()];
    EXPECT_EQ(rule["pattern"], "*.log");
    EXPECT_EQ(rule["source"], "file");
    EXPECT_EQ(rule["line"], 2);
    EXPECT_EQ(answer["file"]["errors"][0]["line"], 4);

    auto outside = ignored({"../elsewhere"});
    EXPECT_EQ(outside.status, 1);
    EXPECT_NE(outside.err.find("is not inside the folder"), std::string::npos) << outside.err;
}

}  // namespace
}  // namespace cedar::testing
