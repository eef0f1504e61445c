// Two devices, each with its own daemon and its own cedar-grove gateway, keeping a folder in
// step through one pool of a real storage cluster (tests/support/ceph_cluster.h): no node
// process is shared, only the pool. The second device joins by invite, both edit one file at
// once, and afterwards the pool is read as the cluster's operator can read it; the cluster
// stopped under both gateways shows in the status, and the sync resumes once it is back.
#include "config/global_config.h"
#include "daemon_process.h"
#include "process.h"
#include "support/ceph_cluster.h"
#include "support/files.h"
#include "support/grove_process.h"
#include "support/loop.h"
#include "support/pool_secrets.h"
#include "support/reference_peers.h"
#include "common.h"
#include "two_daemons.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One device: its gateway on the shared pool, its configuration, daemon and folder.
struct PoolDevice {
    PoolDevice(const fs::path& root, const std::string& name, GroveProcess::Options gateway_options)
        : gateway(gateway_options), config(root / (name + "-config")), local(root / name), daemon(config) {
        fs::create_directories(local);
    }
    GroveProcess gateway;
    fs::path config;
    fs::path local;
    DaemonProcess daemon;
};

class SharedPool : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            cluster_ = &CephCluster::shared();
            pool_ = cluster_->new_pool("devices");
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        mailbox_ = std::make_unique<wormhole::testing::MailboxServer>();
    }

    PoolDevice& device(const std::string& name) {
        GroveProcess::Options options;
        options.create_arguments = {"--backend", "rados", "--ceph-conf", cluster_->conf().string(), "--pool", pool_};
        devices_.push_back(std::make_unique<PoolDevice>(temp_.path(), name, options));
        auto& made = *devices_.back();
        auto init = cedar(made, {"init", "-l", "tcp:0", "-n", made.gateway.node_dir().string(), "-m", mailbox_->url()});
        EXPECT_EQ(init.status, 0) << init.out << init.err;
        config::load_global_configuration(made.config)->enable_feature("invites");
        made.daemon.start();
        return made;
    }

    ProcessResult cedar(const PoolDevice& on, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--config", on.config.string()});
        return run_process(cedar_folder_program(), arguments);
    }

    // Scans every device, then polls every device, until `done` holds (two minutes at most).
    bool sync_until(const std::function<bool()>& done) {
        asio::io_context io;
        auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            // A request may fail while the cluster comes back; the next round asks again.
            for (auto& device : devices_) {
                auto client = device->daemon.client(io);
                try {
                    run(io, client.scan_folder_local("Cedar"));
                } catch (const std::exception&) {
                }
            }
            for (auto& device : devices_) {
                auto client = device->daemon.client(io);
                try {
                    run(io, client.poll_folder_remote("Cedar"));
                } catch (const std::exception&) {
                }
            }
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    nlohmann::ordered_json conflicts(PoolDevice& on) {
        asio::io_context io;
        auto client = on.daemon.client(io);
        return run(io, client.list_conflicts("Cedar"));
    }

    // Laptop and desk, each with its own gateway, sharing the folder "Cedar": the laptop adds
    // it and invites the desk, which joins.
    void pair_devices() {
        auto& laptop = device("laptop");
        auto& desk = device("desk");
        auto added = cedar(laptop, {"add", "-n", "Cedar", "-A", "laptop", laptop.local.string()});
        ASSERT_EQ(added.status, 0) << added.out << added.err;

        std::vector<std::string> argv = {cedar_folder_program().string(), "--config", laptop.config.string(), "invite",
                                         "--folder", "Cedar", "desk"};
        wormhole::testing::ChildProcess inviting(argv);
        ASSERT_TRUE(inviting.wait_for_output("to accept...", 60s)) << inviting.output();
        const std::string marker = "Secret invite code: ";
        auto output = inviting.output();
        auto at = output.find(marker) + marker.size();
        auto code = output.substr(at, output.find('\n', at) - at);
        auto joined = cedar(desk, {"join", code, desk.local.string(), "--name", "Cedar", "--author", "desk",
                                   "--poll-interval", "1"});
        ASSERT_EQ(joined.status, 0) << joined.out << joined.err;
        EXPECT_EQ(inviting.wait_for_exit(60s), 0) << inviting.output();
    }

    std::string logs() {
        std::string text;
        for (auto& device : devices_) {
            text += device->config.filename().string() + ":\n" + device->daemon.log() + "\n";
        }
        return text;
    }

    CephCluster* cluster_ = nullptr;
    std::string pool_;
    std::unique_ptr<wormhole::testing::MailboxServer> mailbox_;
    TempDir temp_;
    std::vector<std::unique_ptr<PoolDevice>> devices_;
};

TEST_F(SharedPool, two_devices_with_their_own_gateways_join_sync_and_conflict_through_one_pool_of_ciphertext) {
    ASSERT_NO_FATAL_FAILURE(pair_devices());
    auto& laptop = *devices_[0];
    auto& desk = *devices_[1];

    const std::string laptop_text = "minutes of the residents' meeting, from the laptop";
    const std::string desk_text = "household budget for the spring, from the desk";
    write_file_text(laptop.local / "meeting minutes.txt", laptop_text);
    write_file_text(desk.local / "budget spring.txt", desk_text);
    ASSERT_TRUE(sync_until([&] {
        return content_of(desk.local / "meeting minutes.txt") == laptop_text &&
               content_of(laptop.local / "budget spring.txt") == desk_text;
    })) << logs();

    // Both edit one file before either has seen the other's edit.
    write_version(laptop.local / "meeting minutes.txt", "the laptop's correction of the minutes");
    write_version(desk.local / "meeting minutes.txt", "the desk's correction of the minutes");
    ASSERT_TRUE(sync_until([&] {
        return conflicts(laptop).contains("meeting minutes.txt") && conflicts(desk).contains("meeting minutes.txt");
    })) << logs();
    EXPECT_EQ(content_of(laptop.local / "meeting minutes.txt.conflict-desk"), "the desk's correction of the minutes");
    EXPECT_EQ(content_of(desk.local / "meeting minutes.txt.conflict-laptop"), "the laptop's correction of the minutes");

    // What the pool's operator can read: none of the content, names or capabilities.
    std::vector<std::string> secrets{laptop_text, desk_text, "the laptop's correction", "the desk's correction",
                                     "meeting minutes", "budget spring"};
    std::size_t capabilities = 0;
    for (auto& on : devices_) {
        for (const auto& cap : capabilities_in(on->config)) {
            auto fields = secrets_of(cap);
            secrets.insert(secrets.end(), fields.begin(), fields.end());
            ++capabilities;
        }
    }
    EXPECT_GE(capabilities, 4u) << "each device holds the folder's and its personal directory's capabilities";
    auto dump = cluster_->dump(pool_);
    ASSERT_FALSE(cluster_->objects(pool_).empty());
    for (const auto& secret : secrets) {
        EXPECT_EQ(dump.find(secret), std::string::npos) << "found in the pool: " << ::testing::PrintToString(secret);
    }
}

TEST_F(SharedPool, a_stopped_cluster_reaches_the_status_and_sync_resumes_when_it_is_back) {
    ASSERT_NO_FATAL_FAILURE(pair_devices());
    auto& laptop = *devices_[0];
    auto& desk = *devices_[1];
    write_file_text(laptop.local / "before.txt", "before the outage");
    ASSERT_TRUE(sync_until([&] { return content_of(desk.local / "before.txt") == "before the outage"; })) << logs();

    cluster_->stop();
    write_file_text(laptop.local / "during.txt", "written during the outage");
    asio::io_context io;
    auto client = laptop.daemon.client(io);
    try {
        run(io, client.scan_folder_local("Cedar"));
    } catch (const std::exception&) {
        // The scan may answer with the failed upload or leave the upload to later.
    }
    // The failed upload reaches the status with the node's reason, and so does the node's
    // report of its storage: its welcome counts the cluster's servers, none reachable.
    nlohmann::json events;
    EXPECT_TRUE(wait_for([&] {
        events = status_events(io, laptop.daemon);
        // The node's reason: the cluster cannot be reached, or, once its welcome has counted
        // no servers, that too few are connected.
        return has_error(events, "Error uploading during.txt: Grove API error 503: ") &&
               events.back().at("happy") == false;
    }, 60s)) << events.dump();

    cluster_->start();
    EXPECT_TRUE(sync_until([&] { return content_of(desk.local / "during.txt") == "written during the outage"; }))
        << logs();
}

}  // namespace
}  // namespace cedar::testing
