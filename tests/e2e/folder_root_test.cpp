// A folder whose directory disappears or is replaced by another one (an unmounted disk, a
// directory moved aside and recreated) while its daemon runs: the daemon must not take the
// files it no longer sees for deleted. It pauses the folder, says so in its status with the
// command that takes the new directory as the folder, and resumes by itself once the folder's
// own directory is back.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "daemon_process.h"
#include "process.h"
#include "support/node_suite.h"
#include "two_daemons.h"

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string accept_command = "cedar-folder accept-root --name " + folder_name;

class TwoDaemonsRoot : public cedar::testing::NodeSuite<> {
protected:
    TwoDaemonsRoot() : folder_(*node_, temp_.path(), io_) {}

    void SetUp() override {
        node_->control(io_, "reset");
        folder_.set_up();
        // What alice has synchronised before her directory goes.
        write_version(alice_dir() / "a.txt", "alpha");
        write_version(alice_dir() / "sub" / "b.txt", "beta");
        folder_.scan(alice_);
        ASSERT_TRUE(folder_.poll_until({&bob_}, [&] { return bob_has_alices_files(); })) << bob_.log();
    }

    void TearDown() override { folder_.stop_daemons(); }

    fs::path alice_dir() const { return folder_.alice_dir(); }
    fs::path bob_dir() const { return folder_.bob_dir(); }

    bool bob_has_alices_files() {
        return content_of(bob_dir() / "a.txt") == "alpha" && content_of(bob_dir() / "sub" / "b.txt") == "beta";
    }

    // The size alice's daemon records for `relpath`: null once it has taken the file for deleted.
    Json alice_recorded_size(const std::string& relpath) {
        auto rows = folder_.call(alice_, [](cli::CedarFolderClient& c) { return c.file_status(folder_name); });
        for (const auto& row : rows) {
            if (row["relpath"] == relpath) return row["size"];
        }
        return "no row";
    }

    bool alice_reports_the_pause() {
        auto events = folder_.status_events(alice_);
        return std::any_of(events.begin(), events.end(), [](const nlohmann::json& event) {
            return event.at("kind") == "error-occurred" &&
                   event.at("summary").get<std::string>().find(accept_command) != std::string::npos;
        });
    }

    // Bob publishes a new file and waits until its upload is done, so that a poll of alice's
    // afterwards is offered it.
    void bob_publishes(const std::string& relpath, const std::string& content) {
        write_version(bob_dir() / relpath, content);
        folder_.scan(bob_);
        ASSERT_TRUE(folder_.poll_until({}, [&] {
            auto rows = folder_.call(bob_, [](cli::CedarFolderClient& c) { return c.file_status(folder_name); });
            return std::any_of(rows.begin(), rows.end(), [&](const Json& row) {
                return row["relpath"] == relpath && !row["last-upload-duration"].is_null();
            });
        })) << bob_.log();
    }

    // While alice's directory is not the folder's: her scan finds nothing deleted, her status
    // names the way out, and a poll writes nothing where her directory was.
    void expect_paused() {
        folder_.scan(alice_);
        EXPECT_EQ(alice_recorded_size("a.txt"), Json(5));
        EXPECT_EQ(alice_recorded_size("sub/b.txt"), Json(4));
        EXPECT_TRUE(alice_reports_the_pause()) << alice_.log();

        bob_publishes("c.txt", "from bob");
        folder_.poll(alice_);
        EXPECT_FALSE(fs::exists(alice_dir() / "c.txt"));
    }

    TempDir temp_;
    asio::io_context io_;
    TwoDaemonFolder folder_;
    DaemonProcess& alice_ = folder_.alice();
    DaemonProcess& bob_ = folder_.bob();
};

TEST_F(TwoDaemonsRoot, a_vanished_directory_pauses_the_folder_until_it_is_back) {
    const auto aside = temp_.path() / "alice-aside";
    fs::rename(alice_dir(), aside);
    expect_paused();

    fs::rename(aside, alice_dir());
    write_version(alice_dir() / "d.txt", "after the return");
    folder_.scan(alice_);
    ASSERT_TRUE(folder_.poll_until({&alice_, &bob_}, [&] {
        return content_of(bob_dir() / "d.txt") == "after the return" && content_of(alice_dir() / "c.txt") == "from bob";
    })) << alice_.log();
    EXPECT_TRUE(bob_has_alices_files());
}

TEST_F(TwoDaemonsRoot, a_replaced_directory_pauses_the_folder_until_accepted_as_the_folder) {
    fs::rename(alice_dir(), temp_.path() / "alice-aside");
    fs::create_directory(alice_dir());
    expect_paused();
    EXPECT_TRUE(fs::is_empty(alice_dir()));

    auto accepted = TwoDaemonFolder::cedar(alice_.config_dir(), {"accept-root", "--name", folder_name});
    ASSERT_EQ(accepted.status, 0) << accepted.out << accepted.err;

    // The new directory is the folder as it stands: what is missing from it is deleted, what
    // is new in it is published, and what others publish lands in it.
    write_version(alice_dir() / "d.txt", "in the new directory");
    folder_.scan(alice_);
    ASSERT_TRUE(folder_.poll_until({&alice_, &bob_}, [&] {
        return content_of(bob_dir() / "d.txt") == "in the new directory" && !fs::exists(bob_dir() / "a.txt") &&
               content_of(alice_dir() / "c.txt") == "from bob";
    })) << alice_.log();
}

}  // namespace
}  // namespace cedar::testing
