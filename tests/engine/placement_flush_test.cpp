// PlacementFlush: flushes asked for together go to the disk in one batch, and a flush that
// fails fails only its own caller.
#include "engine/placement_flush.h"

#include "support/loop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace cedar::engine {
namespace {

namespace stdfs = std::filesystem;

fs::UniqueFd open_for_flush(const stdfs::path& path, int flags = O_RDONLY) {
    return fs::UniqueFd(::open(path.c_str(), flags | O_CLOEXEC));
}

TEST(PlacementFlush, flushes_asked_for_together_share_one_batch_and_a_failure_stays_with_its_caller) {
    asio::io_context io;
    std::string pattern = (stdfs::temp_directory_path() / "placement-flush-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const stdfs::path dir = pattern;
    for (const auto* name : {"a", "b"}) std::ofstream(dir / name) << name;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[1]);
    PlacementFlush flushes(io.get_executor());

    // All asked for on one turn of the loop.
    auto& tasks = testing::tasks(io);
    auto a = tasks.spawn(flushes.flush_file(open_for_flush(dir / "a"), dir / "a"));
    auto b = tasks.spawn(flushes.flush_file(open_for_flush(dir / "b"), dir / "b"));
    auto d1 = tasks.spawn(flushes.flush_directory(open_for_flush(dir, O_RDONLY | O_DIRECTORY), dir));
    auto d2 = tasks.spawn(flushes.flush_directory(open_for_flush(dir, O_RDONLY | O_DIRECTORY), dir));
    // A pipe cannot be flushed: its caller alone learns it.
    auto bad = tasks.spawn(flushes.flush_file(fs::UniqueFd(pipe_fds[0]), "the pipe"));
    ASSERT_TRUE(testing::until(io, [&] { return a.done() && b.done() && d1.done() && d2.done() && bad.done(); }));
    EXPECT_NO_THROW(a.result().get());
    EXPECT_NO_THROW(b.result().get());
    EXPECT_NO_THROW(d1.result().get());
    EXPECT_NO_THROW(d2.result().get());
    try {
        bad.result().get();
        ADD_FAILURE() << "flushing a pipe succeeded";
    } catch (const stdfs::filesystem_error& error) {
        EXPECT_EQ(error.path1(), "the pipe");
    }
    EXPECT_EQ(flushes.batches(), 1u);

    // A later flush makes a batch of its own.
    testing::run(io, flushes.flush_file(open_for_flush(dir / "a"), dir / "a"));
    EXPECT_EQ(flushes.batches(), 2u);
    stdfs::remove_all(dir);
}

}  // namespace
}  // namespace cedar::engine
