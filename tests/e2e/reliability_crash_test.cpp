// Crash storm: alice keeps creating, editing, renaming and deleting files in her folder while
// her daemon syncs them to bob's, and at random moments alice's daemon, bob's daemon or the
// node is killed with SIGKILL and started again. Both daemons scan and poll every second by
// themselves, so the kills land in every phase of the work: stashing, uploading, linking,
// polling, downloading, writing into bob's folder. The node restarts on its store and port.
//
// At the end, after scans and polls asked for through the API, bob's folder is byte-identical
// to the last state alice wrote, no conflict was recorded (only alice writes), no stash or
// staging file is left, and every state database (both daemons' and the node's) passes
// `PRAGMA integrity_check`.
//
// The schedule comes from a seed, printed with the test's output ("crash storm seed N").
//   CEDAR_STORM_SEED=N   replays the schedule of seed N (default: a new seed each run)
//   CEDAR_STORM_KILLS=N  kills N times instead of 24, for a long storm run by hand:
//       CEDAR_STORM_KILLS=300 build/bin/test_e2e --gtest_filter='CrashStorm.*'
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "two_daemons.h"

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;

// What alice's folder should hold, and the random choices that change it.
class Storm {
public:
    Storm(std::uint64_t seed, fs::path dir) : random_(seed), dir_(std::move(dir)) {}

    std::uint64_t number(std::uint64_t low, std::uint64_t high) {
        return std::uniform_int_distribution<std::uint64_t>(low, high)(random_);
    }
    std::chrono::milliseconds pause(int most) { return std::chrono::milliseconds(number(0, most)); }

    // One create, edit, rename or delete in alice's folder, applied to the model as well.
    void change() {
        auto roll = number(0, 99);
        if (files_.empty() || roll < 30) {
            write(fresh_name());
        } else if (roll < 60) {
            write(pick());
        } else if (roll < 80) {
            auto from = pick();
            auto to = fresh_name();
            fs::create_directories((dir_ / to).parent_path());
            fs::rename(dir_ / from, dir_ / to);
            files_[to] = std::move(files_[from]);
            files_.erase(from);
        } else {
            auto gone = pick();
            fs::remove(dir_ / gone);
            files_.erase(gone);
        }
    }

    const std::map<std::string, std::string>& files() const { return files_; }

private:
    std::string fresh_name() {
        auto name = fmt::format("file{}.txt", next_name_++);
        auto dir = number(0, 3);
        return dir == 0 ? name : fmt::format("d{}/{}", dir, name);
    }
    std::string pick() {
        auto it = files_.begin();
        std::advance(it, static_cast<long>(number(0, files_.size() - 1)));
        return it->first;
    }
    // Small files mostly; one in five is above the small-file path (100 KiB and more).
    void write(const std::string& relpath) {
        auto size = number(0, 4) == 0 ? 100 * 1024 + number(0, 4096) : number(1, 2000);
        std::string content(size, '\0');
        for (auto& c : content) {
            c = static_cast<char>(number(0, 255));
        }
        write_version(dir_ / relpath, content);
        files_[relpath] = std::move(content);
    }

    std::mt19937_64 random_;
    fs::path dir_;
    std::map<std::string, std::string> files_;
    int next_name_ = 0;
};

// Names only, for failure messages (the contents are random bytes).
std::string names(const std::map<std::string, std::string>& files) {
    std::string text;
    for (const auto& [name, content] : files) {
        text += name + " (" + std::to_string(content.size()) + " bytes)\n";
    }
    return text;
}

bool busy(const nlohmann::json& events) {
    return std::any_of(events.begin(), events.end(), [](const nlohmann::json& event) {
        auto kind = event.at("kind").get<std::string>();
        return kind == "upload-queued" || kind == "download-queued";
    });
}

class CrashStorm : public ::testing::Test {
protected:
    CrashStorm() : node_(new_node_on_fixed_port()), folder_(*node_, temp_.path(), io_) {}

    void TearDown() override { folder_.stop_daemons(); }

    enum class Victim { alice, bob, node };

    void kill(Victim victim) {
        switch (victim) {
            case Victim::alice: folder_.alice().kill(); break;
            case Victim::bob: folder_.bob().kill(); break;
            case Victim::node: node_->kill(); break;
        }
    }
    void restart(Victim victim) {
        switch (victim) {
            case Victim::alice: folder_.alice().start(); break;
            case Victim::bob: folder_.bob().start(); break;
            case Victim::node: node_->start(); break;
        }
    }

    std::unique_ptr<GroveProcess> node_;
    TempDir temp_;
    asio::io_context io_;
    TwoDaemonFolder folder_;
};

TEST_F(CrashStorm, no_file_is_lost_when_daemons_and_node_are_killed_while_alice_writes) {
    const auto seed = env_setting("CEDAR_STORM_SEED", std::random_device{}());
    const auto kills = env_setting("CEDAR_STORM_KILLS", 24);
    std::cout << "crash storm seed " << seed << " with " << kills << " kills (replay: CEDAR_STORM_SEED=" << seed
              << ")" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    folder_.set_up(FolderIntervals{.alice_scan = 1, .poll = 1});
    Storm storm(seed, folder_.alice_dir());

    // Each victim in turn as often as the others, in a shuffled order.
    std::vector<Victim> victims;
    for (std::uint64_t k = 0; k < kills; ++k) {
        victims.push_back(static_cast<Victim>(k % 3));
    }
    std::shuffle(victims.begin(), victims.end(), std::mt19937_64(seed));

    for (auto victim : victims) {
        for (auto n = storm.number(1, 3); n > 0; --n) {
            storm.change();
            std::this_thread::sleep_for(storm.pause(300));
        }
        kill(victim);
        // Alice goes on writing while something is down.
        for (auto n = storm.number(0, 2); n > 0; --n) {
            storm.change();
            std::this_thread::sleep_for(storm.pause(200));
        }
        restart(victim);
    }
    const auto expected = storm.files();

    // Converged: alice has snapshotted everything she wrote and bob has all of it.
    bool converged = wait_for(
        [&] {
            folder_.scan(folder_.alice());
            folder_.poll(folder_.bob());
            return contents(folder_.bob_dir()) == expected;
        },
        std::chrono::seconds(180));
    ASSERT_TRUE(converged) << "seed " << seed << "\nexpected:\n"
                           << names(expected) << "bob has:\n"
                           << names(contents(folder_.bob_dir())) << folder_.alice().log() << folder_.bob().log();
    EXPECT_EQ(contents(folder_.alice_dir()), expected) << "seed " << seed;
    EXPECT_EQ(folder_.conflicts(folder_.alice()), nlohmann::ordered_json::object()) << "seed " << seed;
    EXPECT_EQ(folder_.conflicts(folder_.bob()), nlohmann::ordered_json::object()) << "seed " << seed;

    // Every snapshot is linked and every download placed: nothing waits in the status, and
    // nothing is left in either stash.
    EXPECT_TRUE(wait_for([&] { return !busy(folder_.status_events(folder_.alice())) &&
                                      !busy(folder_.status_events(folder_.bob())); },
                         std::chrono::seconds(60)))
        << "seed " << seed << "\nalice: " << folder_.status_events(folder_.alice()).dump()
        << "\nbob: " << folder_.status_events(folder_.bob()).dump();
    EXPECT_TRUE(wait_for([&] { return fs::is_empty(folder_.alice_stash()) && fs::is_empty(folder_.bob_stash()); },
                         std::chrono::seconds(60)))
        << "seed " << seed << "\nalice's stash: " << ::testing::PrintToString(tree(folder_.alice_stash()))
        << "\nbob's stash: " << ::testing::PrintToString(tree(folder_.bob_stash()));

    folder_.stop_daemons();
    EXPECT_EQ(node_->stop(), 0);
    EXPECT_EQ(damaged_databases(temp_.path()), std::vector<std::string>{}) << "seed " << seed;
    EXPECT_EQ(damaged_databases(node_->node_dir()), std::vector<std::string>{}) << "seed " << seed;
}

// What a kill leaves in the stash of alice's folder (a stash file whose snapshot was never
// stored, a staged download that was abandoned) is gone after her next start, while the
// content of a snapshot that is stored and not yet uploaded stays and reaches bob.
TEST_F(CrashStorm, a_restart_clears_the_stash_of_what_a_killed_daemon_left_there) {
    folder_.set_up();
    // Every write to the node fails (single uploads are PUTs, batched ones POSTs): alice's
    // snapshot stays stored, its content (too large for the folder database) in the stash.
    for (const auto* method : {"PUT", "POST"}) {
        node_->control(io_, "faults", fmt::format(R"({{"count": 1000000, "method": "{}", "path_prefix": "/uri"}})", method));
    }
    const auto kept = "stored, not uploaded yet" + std::string(100 * 1024, '.');
    write_version(folder_.alice_dir() / "kept.txt", kept);
    folder_.scan(folder_.alice());
    const auto stored = tree(folder_.alice_stash());
    ASSERT_EQ(stored.size(), 1u);

    folder_.alice().kill();
    write_file_text(folder_.alice_stash() / "snap00112233445566778899aabbccddeeff", "half a copy");
    write_file_text(folder_.alice_stash() / std::string(64, 'a'), "half a download");
    folder_.alice().start();
    EXPECT_EQ(tree(folder_.alice_stash()), stored);

    node_->control(io_, "reset");
    ASSERT_TRUE(folder_.poll_until({&folder_.bob()}, [&] {
        return content_of(folder_.bob_dir() / "kept.txt") == kept;
    })) << folder_.alice().log();
    EXPECT_TRUE(wait_for([&] { return fs::is_empty(folder_.alice_stash()); }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace cedar::testing
