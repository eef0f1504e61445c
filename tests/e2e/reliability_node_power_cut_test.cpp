// Power cuts under the node alone: sixteen clients of one node upload objects and link each in
// one mutable directory, many requests in flight at once, while the node keeps its store on
// the power-cut file system (tests/support/powercut_fs.h). At a random moment the node is
// killed and the power cut; the node starts again on what survived. Every link the node
// answered is still there, naming the same object, and reads back whole; whatever else
// survived reads back whole too.
//
// The seed is printed ("node power cut seed N"); CEDAR_POWERCUT_SEED=N replays it and
// CEDAR_POWERCUT_CUTS=N cuts N times instead of 6.
#include <gtest/gtest.h>

#include "grid/grove_client.h"
#include "process.h"
#include "support/grove_process.h"
#include "support/loop.h"
#include "support/powercut_fs.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>

namespace cedar::testing {
namespace {

struct Answered {
    grid::Capability cap;
    std::string content;
};

// Uploads and links objects until the node stops answering; records each answered link.
asio::awaitable<void> write_until_cut(std::shared_ptr<grid::GroveClient> grove, grid::Capability dir,
                                      std::string prefix, std::uint64_t seed, std::map<std::string, Answered>& answered,
                                      int& writing) {
    ++writing;
    std::mt19937_64 random(seed);
    try {
        for (int n = 0;; ++n) {
            // Small objects mostly; one in ten above what the node keeps as a database row.
            auto size = random() % 10 == 0 ? 100 * 1024 + random() % (200 * 1024) : 1 + random() % 3000;
            std::string content(size, '\0');
            for (auto& c : content) {
                c = static_cast<char>('a' + random() % 26);
            }
            auto cap = co_await grove->create_immutable(content);
            auto name = fmt::format("{}-{}", prefix, n);
            co_await grove->add_entry_to_mutable_directory(dir, name, cap, grid::Replace::no);
            answered.emplace(name, Answered{cap, std::move(content)});
        }
    } catch (const std::exception&) {
        // The node is gone: this writer's part of the round is over.
    }
    --writing;
}

TEST(NodePowerCut, every_answered_link_survives_and_reads_back_whole) {
    const auto seed = env_setting("CEDAR_POWERCUT_SEED", std::random_device{}());
    const auto cuts = static_cast<int>(env_setting("CEDAR_POWERCUT_CUTS", 6));
    std::cout << "node power cut seed " << seed << " with " << cuts << " cuts (replay: CEDAR_POWERCUT_SEED=" << seed
              << ")" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    std::mt19937_64 random(seed);

    PowercutFs powercut;
    GroveProcess node(GroveProcess::Options{.parent = powercut.mount()});
    // The node was created long enough ago to be written back; its directory is what it
    // answers for from here on.
    powercut.sync();
    asio::io_context io;
    auto grove = grid::create_grove_client(io.get_executor(), node.url());
    const auto dir = run(io, grove->create_mutable_directory());
    std::map<std::string, Answered> answered;

    for (int cut = 1; cut <= cuts; ++cut) {
        int writing = 0;
        for (int w = 0; w < 16; ++w) {
            tasks(io).spawn(write_until_cut(grove, dir, fmt::format("c{}w{}", cut, w), random(), answered, writing));
        }
        io.restart();
        io.run_for(std::chrono::milliseconds(100 + random() % 1500));
        node.kill();
        ASSERT_TRUE(until(io, [&] { return writing == 0; })) << "seed " << seed;
        powercut.cut();
        EXPECT_EQ(read_file_text(powercut.log_file()), "") << "seed " << seed;

        node.start();
        grove = grid::create_grove_client(io.get_executor(), node.url());
        grid::DirectoryListing listing;
        try {
            listing = run(io, grove->list_directory(dir));
        } catch (const std::exception& e) {
            FAIL() << "seed " << seed << ", cut " << cut << ": the directory the node answered as made does not list: "
                   << e.what();
        }
        std::size_t kept = 0;
        for (const auto& [name, link] : answered) {
            auto it = listing.find(name);
            if (it == listing.end()) {
                ADD_FAILURE() << "seed " << seed << ", cut " << cut << ": the answered link " << name << " is gone";
                continue;
            }
            EXPECT_TRUE(it->second.first == link.cap) << "seed " << seed << ": " << name << " names another object";
            EXPECT_EQ(run(io, grove->download_file(link.cap)), link.content)
                << "seed " << seed << ", cut " << cut << ": " << name << " does not read back whole";
            ++kept;
        }
        for (const auto& [name, entry] : listing) {
            if (answered.count(name) == 0) {
                EXPECT_NO_THROW(run(io, grove->download_file(entry.first)))
                    << "seed " << seed << ", cut " << cut << ": the unanswered link " << name << " survived broken";
            }
        }
        std::cout << fmt::format("cut {}: {} answered links kept, {} entries listed\n", cut, kept, listing.size());
        if (HasFailure()) {
            return;
        }
    }
}

}  // namespace
}  // namespace cedar::testing
