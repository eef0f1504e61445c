// Two daemons keeping a folder in step through one node, bob's daemon reaching it as a second
// machine would: through the node's TLS listener (on 127.0.0.2, which the node serves as any
// network address), with a node directory made by `cedar-grove connect` from the line that
// `cedar-grove address` prints. Then bob's pin is made wrong: his daemon and doctor say so,
// and neither ever shows the token.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "daemon_process.h"
#include "process.h"
#include "support/files.h"
#include "support/node_suite.h"
#include "two_daemons.h"

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

class TlsNodeSync : public NodeSuite<> {
protected:
    static void SetUpTestSuite() { start_node({}, "[node]\nweb.listen = 127.0.0.2:0\n"); }

    TlsNodeSync() : folder_(*node_, temp_.path(), io_) {}

    void SetUp() override {
        auto grove = (bin_dir() / "cedar-grove").string();
        auto address = run_process(grove, {"address", node_->node_dir().string()});
        ASSERT_EQ(address.status, 0) << address.err;
        token_ = first_line(read_file(node_->node_dir() / "private/access.token"));
        auto connected = run_process(grove, {"connect", bob_node_.string(), first_line(address.out)});
        ASSERT_EQ(connected.status, 0) << connected.err;
        ASSERT_TRUE(read_file(bob_node_ / "node.url").starts_with("https://127.0.0.2:"));
        folder_.set_bob_node_directory(bob_node_);
        folder_.set_up();
    }

    void TearDown() override { folder_.stop_daemons(); }

    bool poll_until(std::vector<DaemonProcess*> daemons, const std::function<bool()>& done) {
        return folder_.poll_until(std::move(daemons), done);
    }

    TempDir temp_;
    fs::path bob_node_ = temp_.path() / "bob-node";
    asio::io_context io_;
    TwoDaemonFolder folder_;
    DaemonProcess& alice_ = folder_.alice();
    DaemonProcess& bob_ = folder_.bob();
    std::string token_;
};

TEST_F(TlsNodeSync, a_daemon_through_the_tls_listener_syncs_both_ways_and_says_when_the_pin_is_wrong) {
    auto alice_dir = folder_.alice_dir();
    auto bob_dir = folder_.bob_dir();
    write_version(alice_dir / "docs" / "plan.txt", "from alice");
    folder_.scan(alice_);
    ASSERT_TRUE(poll_until({&bob_}, [&] { return content_of(bob_dir / "docs" / "plan.txt") == "from alice"; }))
        << bob_.log();
    write_version(bob_dir / "big.bin", std::string(3 * 1024 * 1024, 'b'));
    write_version(bob_dir / "docs" / "plan.txt", "bob's answer");
    folder_.scan(bob_);
    ASSERT_TRUE(poll_until({&alice_}, [&] {
        return content_of(alice_dir / "docs" / "plan.txt") == "bob's answer" &&
               content_of(alice_dir / "big.bin") == std::string(3 * 1024 * 1024, 'b');
    })) << alice_.log();
    fs::remove(alice_dir / "big.bin");
    folder_.scan(alice_);
    ASSERT_TRUE(poll_until({&bob_}, [&] { return !fs::exists(bob_dir / "big.bin"); })) << bob_.log();

    auto doctor = TwoDaemonFolder::cedar(bob_.config_dir(), {"doctor"});
    EXPECT_NE(doctor.out.find("https://127.0.0.2:"), std::string::npos) << doctor.out;
    EXPECT_EQ(doctor.out.find("PROBLEM"), std::string::npos) << doctor.out;

    // Another certificate's fingerprint: the node now looks like an impostor to bob.
    ASSERT_EQ(bob_.stop(), 0);
    std::ofstream(bob_node_ / "node.pin", std::ios::trunc) << "sha256=" << std::string(64, '0') << "\n";
    bob_.start();
    const std::string mismatch = "certificate does not match the pinned fingerprint";
    ASSERT_TRUE(until(io_, [&] { return folder_.status_events(bob_).dump().find(mismatch) != std::string::npos; },
                      std::chrono::seconds(30)))
        << folder_.status_events(bob_).dump();
    doctor = TwoDaemonFolder::cedar(bob_.config_dir(), {"doctor"});
    EXPECT_NE(doctor.out.find("pinned fingerprint"), std::string::npos) << doctor.out;  // lines are wrapped
    EXPECT_EQ(bob_.log().find(token_), std::string::npos) << "the daemon's log shows the token";
    EXPECT_EQ(doctor.out.find(token_), std::string::npos) << "doctor shows the token";

    // The services would run a node from bob's node directory (and remove its node.url first).
    ProcessOptions elsewhere;
    elsewhere.environment["XDG_CONFIG_HOME"] = (temp_.path() / "xdg").string();
    auto install = run_process(cedar_folder_program(), {"--config", bob_.config_dir().string(), "service", "install"},
                               elsewhere);
    EXPECT_NE(install.status, 0);
    EXPECT_NE((install.out + install.err).find("points at a node on another machine"), std::string::npos)
        << install.out << install.err;
    EXPECT_FALSE(fs::exists(temp_.path() / "xdg" / "systemd"));
    EXPECT_TRUE(read_file(bob_node_ / "node.url").starts_with("https://"));
}

}  // namespace
}  // namespace cedar::testing
