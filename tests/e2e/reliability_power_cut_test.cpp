// Power cuts: the node and both daemons keep every directory they have (the node's store,
// both configurations with their databases and stashes, both folders) on the power-cut file
// system (tests/support/powercut_fs.h), which holds back what is not durable yet. Alice writes
// a few hundred small files (and a few of 200 KiB), then changes and deletes some; at random moments everything is
// SIGKILLed and the power is cut, so that only what was flushed survives, and everything is
// started again on what survived. Alice is a careful user: each version she writes is
// flushed beside her folder and renamed into place, the directory flushed after it, so her
// folder after a cut is exactly what she wrote and no scan can catch a file half written.
//
// After each cut, before the daemons run again:
//  - every database (the node's and both daemons') passes its integrity check;
//  - every snapshot linked in a personal directory reads back whole (directory, signed
//    metadata, content and every ancestor), with content alice wrote for that file;
//  - every link the node answered alice is still there: a file whose local snapshot alice
//    removed (she does that once the node has answered the link) is linked to the snapshot
//    her database records, or to a younger one (her record of it may be lost with the power);
//  - every stored local snapshot of alice's has its content in her stash;
//  - every state bob recorded for a file of his folder is the state of that file, and the
//    file holds the content of the snapshot recorded for it.
// At the end, after scans and polls, bob's folder holds what alice wrote, with no conflict.
//
// The schedule comes from a seed, printed with the test's output ("power cut seed N").
//   CEDAR_POWERCUT_SEED=N   replays seed N (default: a new seed each run)
//   CEDAR_POWERCUT_CUTS=N   cuts N times instead of 6, for a longer run by hand:
//       CEDAR_POWERCUT_CUTS=30 build/bin/test_e2e --gtest_filter='PowerCut.*'
#include <gtest/gtest.h>

#include "config/folder_config.h"
#include "config/global_config.h"
#include "fs/path_state.h"
#include "e2e/process.h"
#include "grid/grove_client.h"
#include "snapshot/remote_format.h"
#include "support/loop.h"
#include "support/powercut_fs.h"
#include "two_daemons.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;

void flush(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        throw std::runtime_error("cannot flush " + path.string());
    }
    ::close(fd);
}

// Alice: what her folder holds, every version she ever wrote of each file, and the random
// choices that change it. Everything she writes is flushed, file and directory.
class Alice {
public:
    Alice(std::uint64_t seed, fs::path dir) : random_(seed), dir_(std::move(dir)) {}

    std::uint64_t number(std::uint64_t low, std::uint64_t high) {
        return std::uniform_int_distribution<std::uint64_t>(low, high)(random_);
    }

    // New small files spread over ten directories, as a first sync of a folder brings.
    void create(int count) {
        for (int n = 0; n < count; ++n) {
            write(fmt::format("d{}/file{}.txt", next_ % 10, next_));
            ++next_;
        }
    }

    // Edits of existing files, with one in ten deleted instead.
    void change(int count) {
        for (int n = 0; n < count && !files_.empty(); ++n) {
            auto it = files_.begin();
            std::advance(it, static_cast<long>(number(0, files_.size() - 1)));
            auto relpath = it->first;
            if (number(0, 9) == 0) {
                fs::remove(dir_ / relpath);
                flush((dir_ / relpath).parent_path());
                files_.erase(relpath);
            } else {
                write(relpath);
            }
        }
    }

    const std::map<std::string, std::string>& files() const { return files_; }
    bool wrote(const std::string& relpath, const std::string& content) const {
        auto it = versions_.find(relpath);
        return it != versions_.end() && it->second.count(content) != 0;
    }

private:
    void write(const std::string& relpath) {
        auto path = dir_ / relpath;
        bool new_dir = !fs::exists(path.parent_path());
        // 1 KiB mostly; one in twenty is large enough for the node to keep it as a file of
        // its own rather than a row of its database.
        std::string content(number(0, 19) == 0 ? 200 * 1024 + number(0, 4096) : 1024, '\0');
        for (auto& c : content) {
            c = static_cast<char>('a' + number(0, 25));
        }
        // Written in place, a file is empty between its truncation and its write: a scan in
        // that moment snapshots an empty version she never wrote, which the checks would
        // take for lost content.
        auto writing = dir_.parent_path() / "alice-writing.tmp";
        write_version(writing, content);
        flush(writing);
        fs::create_directories(path.parent_path());
        fs::rename(writing, path);
        flush(path.parent_path());
        if (new_dir) {
            flush(dir_);
        }
        files_[relpath] = content;
        versions_[relpath].insert(std::move(content));
    }

    std::mt19937_64 random_;
    fs::path dir_;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::set<std::string>> versions_;
    int next_ = 0;
};

// What `found` has that `expected` does not, and the reverse, by name and size (the contents
// are random letters); empty when they are the same.
std::string differences(const std::map<std::string, std::string>& found,
                        const std::map<std::string, std::string>& expected) {
    std::string text;
    for (const auto& [name, content] : found) {
        auto it = expected.find(name);
        if (it == expected.end()) {
            text += fmt::format("{}: {} bytes, not expected\n", name, content.size());
        } else if (it->second != content) {
            text += fmt::format("{}: {} bytes, not the {} bytes expected\n", name, content.size(), it->second.size());
        }
    }
    for (const auto& [name, content] : expected) {
        if (found.count(name) == 0) {
            text += fmt::format("{}: missing ({} bytes expected)\n", name, content.size());
        }
    }
    return text;
}

std::string describe(const cedar::fs::PathState& state) {
    return fmt::format("size {} mtime_ns {} ctime_ns {}", state.size.value_or(-1), state.mtime_ns.value_or(-1),
                       state.ctime_ns.value_or(-1));
}

// Reads what is linked in the personal directories of a folder, whole, through the node.
class GridReader {
public:
    GridReader(asio::io_context& io, const std::string& url)
        : io_(io), grove_(grid::create_grove_client(io.get_executor(), url)) {}

    // Each participant's linked snapshots, by relpath; what does not read back whole is in
    // `faults`, as is a content alice never wrote.
    std::map<std::string, std::map<std::string, grid::Capability>> linked(const grid::Capability& collective,
                                                                          const Alice& alice,
                                                                          std::vector<std::string>& faults) {
        std::map<std::string, std::map<std::string, grid::Capability>> result;
        for (const auto& [participant, entry] : run(io_, grove_->list_directory(collective))) {
            if (participant == "@metadata") {
                continue;
            }
            for (const auto& [name, linked_entry] : run(io_, grove_->list_directory(entry.first))) {
                const auto& linked = linked_entry.first;
                if (name == "@metadata") {
                    continue;
                }
                auto error = read_whole(linked, alice);
                if (!error.empty()) {
                    faults.push_back(participant + "'s " + name + ": " + error);
                    continue;
                }
                result[participant].emplace(read_.at(linked.danger_real_capability_string()).relpath, linked);
            }
        }
        return result;
    }

    std::optional<std::string> content(const grid::Capability& snapshot_cap) {
        auto remote = run(io_, snapshot::create_snapshot_from_capability(snapshot_cap, *grove_));
        if (!remote.content_cap) {
            return std::nullopt;
        }
        return run(io_, grove_->download_file(*remote.content_cap));
    }

    // Whether `ancestor` is `snapshot` or one of its ancestors; both were read by `linked`.
    bool descends_from(const grid::Capability& snapshot, const grid::Capability& ancestor) const {
        std::vector<std::string> pending{snapshot.danger_real_capability_string()};
        std::set<std::string> seen;
        const auto wanted = ancestor.danger_real_capability_string();
        while (!pending.empty()) {
            auto cap = std::move(pending.back());
            pending.pop_back();
            if (cap == wanted) {
                return true;
            }
            auto it = read_.find(cap);
            if (!seen.insert(cap).second || it == read_.end()) {
                continue;
            }
            pending.insert(pending.end(), it->second.parents_raw.begin(), it->second.parents_raw.end());
        }
        return false;
    }

private:
    // Empty when the snapshot and all its ancestors read back whole, else what failed.
    std::string read_whole(const grid::Capability& snapshot_cap, const Alice& alice) {
        std::vector<grid::Capability> pending{snapshot_cap};
        while (!pending.empty()) {
            auto cap = pending.back();
            pending.pop_back();
            if (read_.count(cap.danger_real_capability_string()) != 0) {
                continue;
            }
            try {
                auto remote = run(io_, snapshot::create_snapshot_from_capability(cap, *grove_));
                if (remote.content_cap) {
                    auto data = run(io_, grove_->download_file(*remote.content_cap));
                    if (!alice.wrote(remote.relpath, data)) {
                        return fmt::format("{} has {} bytes alice never wrote there", remote.relpath, data.size());
                    }
                }
                for (const auto& parent : remote.parents_raw) {
                    pending.push_back(grid::Capability::from_string(parent));
                }
                read_.emplace(cap.danger_real_capability_string(), std::move(remote));
            } catch (const std::exception& e) {
                return std::string("does not read back: ") + e.what();
            }
        }
        return {};
    }

    asio::io_context& io_;
    std::shared_ptr<grid::GroveClient> grove_;
    std::map<std::string, snapshot::RemoteSnapshot> read_;
};

class PowerCut : public ::testing::Test {
protected:
    PowerCut()
        : node_(GroveProcess::Options{.parent = powercut_.mount()},
                "[node]\nweb.port = " + std::to_string(free_fixed_port()) + "\n"),
          folder_(node_, make_root(), io_) {}

    fs::path make_root() {
        fs::create_directory(powercut_.mount() / "devices");
        return powercut_.mount() / "devices";
    }

    void TearDown() override {
        if (HasFailure()) {
            std::cout << "logs before each cut:\n" << saved_logs_ << "\nalice now:\n" << folder_.alice().log()
                      << "\nbob now:\n" << folder_.bob().log() << "\nnode now:\n" << node_log() << std::endl;
        }
        folder_.stop_daemons();
    }

    std::string node_log() const {
        auto path = node_.scratch_dir() / "node.log";
        return fs::exists(path) ? read_file_text(path) : std::string();
    }

    // Everything stops at once, as in a power cut, then all that was not flushed is gone.
    void cut(int number) {
        saved_logs_ += fmt::format("--- cut {}: alice ---\n{}--- bob ---\n{}--- node ---\n{}", number,
                                   folder_.alice().log(), folder_.bob().log(), node_log());
        folder_.alice().kill();
        folder_.bob().kill();
        node_.kill();
        powercut_.cut();
    }

    // The checks on what survived a cut, made before the daemons run again.
    void check_survivors(const Alice& alice, std::uint64_t seed) {
        EXPECT_EQ(differences(contents(folder_.alice_dir()), alice.files()), "") << "seed " << seed;
        EXPECT_EQ(read_file_text(powercut_.log_file()), "") << "seed " << seed;

        auto alice_config = config::load_global_configuration(folder_.alice().config_dir());
        auto alice_folder = alice_config->get_cedar_folder(TwoDaemonFolder::folder_name);
        GridReader grid(io_, node_.url());
        std::vector<std::string> faults;
        auto linked = grid.linked(alice_folder->collective_dircap(), alice, faults);
        EXPECT_EQ(faults, std::vector<std::string>{}) << "seed " << seed;

        for (const auto& [relpath, cap] : alice_folder->get_all_snapshot_paths_and_caps()) {
            auto local = alice_folder->find_local_snapshot(relpath);
            if (local) {
                for (auto s = local; s; s = s->parents_local.empty() ? nullptr : s->parents_local.front()) {
                    if (s->is_delete()) {
                        continue;
                    }
                    auto stashed = s->content_in_database
                                       ? std::optional(alice_folder->read_local_snapshot_content(*s))
                                       : content_of(*s->content_path);
                    EXPECT_TRUE(stashed && alice.wrote(relpath, *stashed))
                        << "seed " << seed << ": alice's stored snapshot of " << relpath << " lost its content ("
                        << (stashed ? std::to_string(stashed->size()) + " bytes" : std::string("no stash file")) << ")";
                }
            } else if (cap) {
                // Her record may be older than her link: a commit lost with the power only
                // means work redone, which gives the same snapshot again.
                auto it = linked["alice"].find(relpath);
                EXPECT_TRUE(it != linked["alice"].end() && grid.descends_from(it->second, *cap))
                    << "seed " << seed << ": the link of " << relpath << " that the node answered alice is "
                    << (it == linked["alice"].end() ? "gone" : "an older or unrelated snapshot");
            }
        }
        std::cout << fmt::format("after the cut: alice links {} files and stores {} local snapshots; bob has {} files "
                                 "and links {}\n",
                                 linked["alice"].size(), alice_folder->get_all_localsnapshot_paths().size(),
                                 tree(folder_.bob_dir()).size(), linked["bob"].size());
        alice_folder->close();

        auto bob_config = config::load_global_configuration(folder_.bob().config_dir());
        auto bob_folder = bob_config->get_cedar_folder(TwoDaemonFolder::folder_name);
        std::set<std::string> placing;
        for (const auto& placement : bob_folder->get_pending_placements()) {
            placing.insert(placement.relpath);
        }
        for (const auto& row : bob_folder->get_all_current_snapshot_pathstates()) {
            if (placing.count(row.relpath) != 0 || !row.path_state.size) {
                continue;
            }
            const auto info = cedar::fs::get_pathinfo(folder_.bob_dir() / row.relpath);
            const auto& recorded = row.path_state;
            // A placement records no change time until it is complete.
            const bool matches = info.state.has_value() && info.state->size == recorded.size &&
                                 info.state->mtime_ns == recorded.mtime_ns &&
                                 (!recorded.ctime_ns || info.state->ctime_ns == recorded.ctime_ns);
            EXPECT_TRUE(matches) << "seed " << seed << ": bob recorded a state of " << row.relpath
                                 << " that its file does not have (recorded " << describe(recorded) << ", the file "
                                 << (info.state ? describe(*info.state) : std::string("is missing")) << ")";
            if (matches) {
                auto expected = grid.content(bob_folder->get_remotesnapshot(row.relpath));
                EXPECT_EQ(content_of(folder_.bob_dir() / row.relpath), expected)
                    << "seed " << seed << ": bob's " << row.relpath << " is not the snapshot he recorded for it";
            }
        }
        bob_folder->close();
    }

    PowercutFs powercut_;
    asio::io_context io_;
    GroveProcess node_;
    TwoDaemonFolder folder_;
    std::string saved_logs_;
};

TEST_F(PowerCut, what_was_acknowledged_survives_power_cuts_during_a_first_sync_and_later_changes) {
    const auto seed = env_setting("CEDAR_POWERCUT_SEED", std::random_device{}());
    const auto cuts = static_cast<int>(env_setting("CEDAR_POWERCUT_CUTS", 6));
    std::cout << "power cut seed " << seed << " with " << cuts << " cuts (replay: CEDAR_POWERCUT_SEED=" << seed << ")"
              << std::endl;
    RecordProperty("seed", std::to_string(seed));
    folder_.set_up(FolderIntervals{.alice_scan = 1, .poll = 1});
    // The machine ran long enough for the set-up to be written back.
    powercut_.sync();
    Alice alice(seed, folder_.alice_dir());

    for (int n = 1; n <= cuts; ++n) {
        // The first cut falls in the first sync of a few hundred files, the later ones in
        // rounds of changes to some of them.
        if (n == 1) {
            alice.create(300);
        } else {
            alice.create(static_cast<int>(alice.number(0, 20)));
            alice.change(static_cast<int>(alice.number(10, 40)));
        }
        auto pause = alice.number(0, n == 1 ? 4000 : 2500);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        std::cout << "cut " << n << " " << pause << " ms after alice's writes" << std::endl;
        cut(n);
        // Checked before the node starts: a running node keeps its store to itself.
        EXPECT_EQ(damaged_databases(powercut_.mount()), std::vector<std::string>{}) << "seed " << seed;
        node_.start();
        check_survivors(alice, seed);
        if (HasFailure()) {
            return;
        }
        folder_.alice().start();
        folder_.bob().start();
    }

    bool converged = folder_.poll_until({&folder_.alice(), &folder_.bob()}, [&] {
        folder_.scan(folder_.alice());
        return contents(folder_.bob_dir()) == alice.files();
    });
    ASSERT_TRUE(converged) << "seed " << seed << "\nbob's folder:\n"
                           << differences(contents(folder_.bob_dir()), alice.files()) << "alice's folder:\n"
                           << differences(contents(folder_.alice_dir()), alice.files()) << "alice's conflicts: "
                           << folder_.conflicts(folder_.alice()).dump() << "\nbob's conflicts: "
                           << folder_.conflicts(folder_.bob()).dump();
    EXPECT_EQ(differences(contents(folder_.alice_dir()), alice.files()), "") << "seed " << seed;
    EXPECT_EQ(folder_.conflicts(folder_.alice()), nlohmann::ordered_json::object()) << "seed " << seed;
    EXPECT_EQ(folder_.conflicts(folder_.bob()), nlohmann::ordered_json::object()) << "seed " << seed;

    folder_.stop_daemons();
    EXPECT_EQ(node_.stop(), 0);
    EXPECT_EQ(damaged_databases(folder_.root()), std::vector<std::string>{}) << "seed " << seed;
    EXPECT_EQ(damaged_databases(node_.node_dir()), std::vector<std::string>{}) << "seed " << seed;
}

}  // namespace
}  // namespace cedar::testing
