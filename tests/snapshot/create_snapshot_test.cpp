/*
 * Runs create_snapshot against a real temporary directory and checks the stashed file, the
 * recorded metadata and parents, and the ways it can fail. The fixture supplies the directory, an
 * author and a manual clock, and its helper drives the coroutine to completion, so most tests read
 * as plain calls. Where the size or timing of reads matters, or a read must fail, a recording
 * stream buffer stands in as the content source. The interleaving test skips the helper, because
 * it passes its own cooperator and runs a second coroutine on the same loop.
 */
#include "async/clock.h"
#include "async/cooperator.h"
#include "snapshot/create_snapshot.h"
#include "snapshot/live_snapshots.h"
#include "support/loop.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace cedar::snapshot {
namespace {

namespace stdfs = std::filesystem;
using cedar::testing::run;
using namespace std::string_literals;

// Hands out `data` and records the size of every read that reaches it; optionally fails the
// read after `fail_after` bytes.
class RecordingBuf : public std::streambuf {
public:
    explicit RecordingBuf(std::string data, std::size_t fail_after = SIZE_MAX)
        : data_(std::move(data)), fail_after_(fail_after) {}

    // Holds the bytes handed out, not those asked for. A read at the end of the data adds a 0, and
    // a read that throws adds nothing.
    std::vector<std::size_t> reads;
    std::function<void()> on_read;

protected:
    // istream::read passes its whole request here in one call, so each entry in `reads` matches
    // one read by the copy. Returning less than `n` makes the stream set its end-of-file state.
    std::streamsize xsgetn(char* out, std::streamsize n) override {
        if (on_read) on_read();
        // Checked only where a read starts, so one that begins below the limit is served whole. By
        // default istream::read catches this exception and sets badbit, which the copy must not
        // mistake for the end of the data.
        if (pos_ >= fail_after_) throw std::runtime_error("disk on fire");
        const auto count = std::min<std::size_t>(static_cast<std::size_t>(n), data_.size() - pos_);
        std::copy_n(data_.data() + pos_, count, out);
        pos_ += count;
        reads.push_back(count);
        return static_cast<std::streamsize>(count);
    }

private:
    std::string data_;
    std::size_t pos_ = 0;
    std::size_t fail_after_;
};

class CreateSnapshot : public ::testing::Test {
protected:
    CreateSnapshot() {
        // mkdtemp writes the generated name over the X characters, so the pattern must be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/cedar-stash-XXXXXX";
        stash = mkdtemp(pattern);
    }
    ~CreateSnapshot() override { stdfs::remove_all(stash); }

    std::vector<stdfs::path> stash_files() const {
        std::vector<stdfs::path> files;
        for (const auto& entry : stdfs::directory_iterator(stash)) files.push_back(entry.path());
        return files;
    }

    // A null `data` records a deletion, and without `mtime` the clock's time is used. What the
    // coroutine throws comes out of this call, which the failure tests depend on.
    std::shared_ptr<LocalSnapshot> create(std::unique_ptr<std::istream> data, std::vector<SnapshotParent> parents = {},
                                          std::vector<std::string> raw = {},
                                          std::optional<std::int64_t> mtime = std::nullopt) {
        return run(io, create_snapshot("dir/file.txt", author, std::move(data), stash, clock, std::move(parents),
                                       std::move(raw), mtime));
    }

    static std::string read_file(const stdfs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    asio::io_context io;
    // Must be declared after `io`, from which it is built. The fraction .75 shows that times are
    // cut to whole seconds: rounding would give 1700000001.
    async::ManualClock clock{io, 1700000000.75};
    LocalAuthor author = create_local_author("alice");
    stdfs::path stash;
};

TEST_F(CreateSnapshot, StashesContentInAPrivateSnapFile) {
    // The s suffix keeps the zero byte, so the content is 11 bytes long; handling it as a C string
    // anywhere would stop after 5.
    const std::string content = "hello\0world"s;
    auto snap = create(std::make_unique<std::istringstream>(content), {}, {}, 1234);
    ASSERT_TRUE(snap->content_path);
    EXPECT_EQ(stash_files(), std::vector{*snap->content_path});
    EXPECT_TRUE(snap->content_path->filename().string().starts_with("snap"));
    EXPECT_EQ(read_file(*snap->content_path), content);
    struct stat st {};
    ASSERT_EQ(::stat(snap->content_path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_FALSE(snap->is_delete());
    EXPECT_EQ(snap->relpath, "dir/file.txt");
    // The given mtime is kept as it is, while ctime comes from the clock.
    EXPECT_EQ(snap->metadata.dump(), R"({"mtime":1234,"ctime":1700000000})");
    EXPECT_EQ(snap->author.verify_key(), author.verify_key());
    EXPECT_EQ(find_live_snapshot(snap->identifier), snap);
    // In a UUID's text form the version digit follows 8 digits, a dash, 4 digits and a dash, at
    // index 14; 4 means a random UUID.
    EXPECT_EQ(identifier_to_string(snap->identifier)[14], '4');

    auto in = snap->get_content_producer();
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

TEST_F(CreateSnapshot, DeletionAndEmptyFile) {
    auto deletion = create(nullptr);
    EXPECT_TRUE(deletion->is_delete());
    EXPECT_FALSE(deletion->content_path);
    EXPECT_TRUE(stash_files().empty());
    EXPECT_EQ(deletion->metadata.dump(), R"({"mtime":1700000000,"ctime":1700000000})");
    EXPECT_THROW(deletion->get_content_producer(), std::logic_error);

    // A stream without bytes is not a deletion: it still gets a stash file, of size 0.
    auto empty = create(std::make_unique<std::istringstream>(""));
    EXPECT_FALSE(empty->is_delete());
    ASSERT_TRUE(empty->content_path);
    EXPECT_EQ(stdfs::file_size(*empty->content_path), 0u);
}

TEST_F(CreateSnapshot, CopiesInChunksOfAtMostOneMebibyte) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> reads;
    };
    // A read that is filled completely does not tell the stream that the data has ended. A file of
    // exactly one chunk therefore needs a second read, which returns 0.
    const std::vector<Case> cases = {
        {stash_chunk_size, {stash_chunk_size, 0}},
        // A short read leaves the stream at its end; the next read returns nothing without
        // asking the source again.
        {stash_chunk_size + 1, {stash_chunk_size, 1}},
        {10, {10}},
    };
    for (const auto& c : cases) {
        RecordingBuf buf(std::string(c.size, 'x'));
        auto snap = create(std::make_unique<std::istream>(&buf));
        EXPECT_EQ(buf.reads, c.reads) << c.size;
        EXPECT_EQ(stdfs::file_size(*snap->content_path), c.size);
    }
}

TEST_F(CreateSnapshot, SlicesInterleaveWithOtherWork) {
    async::Cooperator cooperator(io.get_executor(), 0.0);  // one chunk per slice
    int ticks = 0;
    bool copying = true;
    // The state is passed as parameters and not captured, because the lambda object dies at the
    // end of this statement while the coroutine runs on. Its frame keeps the references, whose
    // targets outlive the loop.
    cedar::testing::tasks(io).spawn([](asio::io_context& io, int& ticks, bool& copying) -> asio::awaitable<void> {
        while (copying) {
            ++ticks;
            // Posting puts the ticker back in the queue, so the copy gets its turn between two
            // ticks.
            co_await asio::post(io.get_executor(), asio::use_awaitable);
        }
    }(io, ticks, copying));
    RecordingBuf buf(std::string(3 * stash_chunk_size, 'x'));
    std::vector<int> ticks_at_read;
    buf.on_read = [&] { ticks_at_read.push_back(ticks); };
    run(io, [&]() -> asio::awaitable<void> {
        co_await create_snapshot("f", author, std::make_unique<std::istream>(&buf), stash, clock, {}, {},
                                 std::nullopt, &cooperator);
        // Ends the ticker, which would otherwise go on posting itself.
        copying = false;
    }());
    // Three full chunks and the empty read that finds the end. A copy that did not yield between
    // them would see the same tick count each time.
    ASSERT_EQ(ticks_at_read.size(), 4u);
    for (std::size_t i = 1; i < ticks_at_read.size(); ++i) {
        EXPECT_GT(ticks_at_read[i], ticks_at_read[i - 1]);
    }
}

TEST_F(CreateSnapshot, SortsParents) {
    auto local = create(nullptr);
    const auto dir_cap = grid::make_chk_capability(std::string(16, 'k'), std::string(32, 'h'), 1, 1, 10,
                                                   grid::Directory::yes);
    const auto raw_cap = grid::make_chk_capability(std::string(16, 'r'), std::string(32, 'h'), 1, 1, 10,
                                                   grid::Directory::yes);
    RemoteSnapshot remote{.relpath = "dir/file.txt",
                          .author = author.to_remote_author(),
                          .metadata = {},
                          .capability = dir_cap,
                          .parents_raw = {},
                          .content_cap = std::nullopt,
                          .metadata_cap = grid::make_lit_capability("{}")};
    // The remote parent comes first on purpose: sorting must go by type, not position. Remote
    // parents are reduced to their capability, followed by those parsed from the raw strings.
    auto snap = create(nullptr, {remote, local}, {raw_cap.danger_real_capability_string()});
    ASSERT_EQ(snap->parents_local.size(), 1u);
    EXPECT_EQ(snap->parents_local[0], local);
    EXPECT_EQ(snap->parents_remote, (std::vector{dir_cap, raw_cap}));
}

TEST_F(CreateSnapshot, BadParentsFailBeforeAnyFileIsCreated) {
    // A deletion stashes no file, so the directory is still empty when the failing calls start and
    // the last check counts only what they leave.
    auto local = create(nullptr);
    try {
        create(std::make_unique<std::istringstream>("x"), {local, std::shared_ptr<LocalSnapshot>()});
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        // The index counts from 0: the valid local parent is 0 and the null pointer is 1.
        EXPECT_STREQ(e.what(), "Parent 1 is type null not LocalSnapshot or RemoteSnapshot");
    }
    EXPECT_THROW(create(std::make_unique<std::istringstream>("x"), {}, {"URI:DIR2-CHK:nonsense"}),
                 grid::InvalidCapability);
    EXPECT_TRUE(stash_files().empty());
}

TEST_F(CreateSnapshot, ReadFailureFailsTheCopy) {
    RecordingBuf buf(std::string(3 * stash_chunk_size, 'x'), stash_chunk_size);
    EXPECT_THROW(create(std::make_unique<std::istream>(&buf)), std::runtime_error);
    // The first read delivers one chunk and reaches the limit; the second throws before it is
    // recorded.
    EXPECT_EQ(buf.reads.size(), 1u);
    EXPECT_EQ(stash_files().size(), 1u);  // closed and left for the stash's owner to clean up
}

TEST_F(CreateSnapshot, MissingStashDirectoryFails) {
    stash /= "missing";
    // The stash directory is not created on demand, so failing to create the file in it surfaces
    // as a system_error.
    EXPECT_THROW(create(std::make_unique<std::istringstream>("x")), std::system_error);
}

}  // namespace
}  // namespace cedar::snapshot
