// GroveStore against a real directory: its database is versioned and older stores are
// upgraded with their objects, linking honours the caller's choice for an existing name and
// moves the directory's generation, and the flushes happen in the order that keeps the store's
// promise: small objects need none, a large object's file and its directory are flushed before
// the object can be linked, and a change is answered only after the log flush of the group
// that holds it, changes arriving meanwhile sharing the next group.
#include "db/schema.h"
#include "fs/files.h"
#include "grid/base32.h"
#include "grove/store.h"
#include "support/loop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace cedar::grove {
namespace {

namespace stdfs = std::filesystem;
using cedar::testing::run;
using cedar::testing::run_ready;
using cedar::testing::start;
using cedar::testing::until;
using OnExisting = GroveStore::OnExisting;
using LinkResult = GroveStore::LinkResult;

// Records each flush in order ("file <path>", "directory <path>", "log", "database"); log and
// database flushes can be held until the test lets each one through. Called on the store's
// worker threads.
struct RecordingFlush final : StoreFlush {
    std::mutex mutex;
    std::condition_variable released;
    std::vector<std::string> calls;
    int log_passes = 1 << 30;
    int database_passes = 1 << 30;

    void flush_file(int, const stdfs::path& path) override { record("file " + path.filename().string()); }
    void flush_directory(const stdfs::path& dir) override { record("directory " + dir.filename().string()); }
    void flush_database(int, const stdfs::path&) override {
        std::unique_lock lock(mutex);
        calls.push_back("database");
        released.wait(lock, [&] { return database_passes > 0; });
        --database_passes;
    }
    void flush_log(int, const stdfs::path&) override {
        std::unique_lock lock(mutex);
        calls.push_back("log");
        released.wait(lock, [&] { return log_passes > 0; });
        --log_passes;
    }

    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
    std::size_t count(const std::string& call) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
    void hold_logs() {
        std::lock_guard lock(mutex);
        log_passes = 0;
    }
    void hold_databases() {
        std::lock_guard lock(mutex);
        database_passes = 0;
    }
    void pass_databases(int n) {
        {
            std::lock_guard lock(mutex);
            database_passes += n;
        }
        released.notify_all();
    }
    void pass_logs(int n) {
        {
            std::lock_guard lock(mutex);
            log_passes += n;
        }
        released.notify_all();
    }
};

struct StoreTest : ::testing::Test {
    stdfs::path dir;
    asio::io_context io;
    RecordingFlush flush;
    std::optional<GroveStore> store;

    void SetUp() override {
        char templ[] = "/tmp/cedar-store-XXXXXX";
        dir = ::mkdtemp(templ);
    }
    void TearDown() override {
        close();
        stdfs::remove_all(dir);
    }
    GroveStore& open() {
        store.emplace(io.get_executor(), dir, flush);
        return *store;
    }
    void close() {
        flush.pass_logs(1 << 20);
        flush.pass_databases(1 << 20);
        if (store) {
            run(io, store->stop());
            store.reset();
        }
    }

    static GroveStore::Immutable fields(std::size_t size) { return {"ueb", 1, 1, size, false}; }
    bool add_small(const std::string& storage_index, const std::string& content) {
        return run(io, store->add_small_immutable({storage_index, fields(content.size()), content}));
    }
    bool add_large(const std::string& storage_index, const std::string& content) {
        auto file = store->new_object_file();
        file->write(content);
        return run(io, store->add_large_immutable(storage_index, fields(content.size()), std::move(file)));
    }
    asio::awaitable<std::vector<LinkResult>> link(std::string name, OnExisting on_existing, double now = 1) {
        std::vector<GroveStore::Link> links;
        links.push_back({std::move(name), "child", on_existing});
        return store->link("d", std::move(links), now);
    }
    std::int64_t generation() { return store->find_mutable_directory("d").value().generation; }

    std::unique_ptr<db::Connection> raw() { return db::Connection::open(dir / "grove.sqlite"); }
};

TEST_F(StoreTest, new_store_is_versioned_in_wal_mode_and_newer_store_is_refused) {
    open();
    close();
    EXPECT_EQ(db::Schema::get_version(*raw()), 4);
    {
        auto connection = raw();
        auto mode = connection->prepare("PRAGMA journal_mode");
        mode.step();
        EXPECT_EQ(mode.text(0), "wal");
    }
    raw()->execute("PRAGMA user_version = 5");
    EXPECT_THROW(open(), db::DatabaseSchemaTooNew);
}

TEST_F(StoreTest, linking_replaces_or_refuses_and_each_change_moves_the_generation_once) {
    open();
    run(io, store->add_mutable_directory("d", "fingerprint"));
    EXPECT_EQ(generation(), 0);
    EXPECT_EQ(run(io, link("n", OnExisting::refuse, 10)), std::vector{LinkResult::created});
    auto first = generation();
    // A generation handed out before a power loss is never handed out again after it: each
    // opening starts a range of its own.
    EXPECT_GE(first, std::int64_t{1} << 32);
    EXPECT_EQ(run(io, link("n", OnExisting::refuse, 20)), std::vector{LinkResult::refused_existing});
    EXPECT_EQ(generation(), first);
    EXPECT_EQ(run(io, link("n", OnExisting::replace, 30)), std::vector{LinkResult::replaced});
    EXPECT_EQ(generation(), first + 1);

    std::vector<GroveStore::Link> many{
        {"a", "child a", OnExisting::refuse}, {"n", "other", OnExisting::refuse}, {"b", "child b", OnExisting::replace}};
    EXPECT_EQ(run(io, store->link("d", many, 40)),
              (std::vector{LinkResult::created, LinkResult::refused_existing, LinkResult::created}));
    EXPECT_EQ(generation(), first + 2);
    // What changed after a generation: the entries of every later change, in name order.
    auto names = [&](std::int64_t since) {
        std::vector<std::string> result;
        for (const auto& entry : store->entries_since("d", since)) result.push_back(entry.name);
        return result;
    };
    EXPECT_EQ(names(first + 1), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(names(first), (std::vector<std::string>{"a", "b", "n"}));
    EXPECT_EQ(names(first + 2), std::vector<std::string>{});

    auto entries = store->entries("d");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].name, "n");
    EXPECT_EQ(entries[2].child, "child");
    auto metadata = nlohmann::json::parse(entries[2].metadata);
    EXPECT_EQ(metadata["linkcrtime"], 10);
    EXPECT_EQ(metadata["linkmotime"], 30);

    close();
    open();
    EXPECT_EQ(generation(), first + 2);
    run(io, link("c", OnExisting::replace));
    EXPECT_GE(generation(), std::int64_t{2} << 32);
}

TEST_F(StoreTest, small_objects_are_rows_and_large_ones_files_flushed_with_their_directory) {
    open();
    std::string small(small_object_limit, 's');
    std::string large(small_object_limit + 1, 'l');
    ASSERT_TRUE(add_small("small", small));
    EXPECT_FALSE(add_small("small", small));
    EXPECT_EQ(flush.take(), std::vector<std::string>{});
    EXPECT_EQ(std::get<std::string>(store->content("small")), small);
    EXPECT_FALSE(stdfs::exists(store->immutable_path("small")));

    ASSERT_TRUE(add_large("large", large));
    auto calls = flush.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].starts_with("file upload-")) << calls[0];
    EXPECT_EQ(calls[1], "directory immutable");
    EXPECT_EQ(std::get<stdfs::path>(store->content("large")), store->immutable_path("large"));
    EXPECT_EQ(fs::read_file(store->immutable_path("large")), large);
    // The same bytes again: nothing new flushed, the copy dropped.
    EXPECT_FALSE(add_large("large", large));
    EXPECT_EQ(flush.take(), std::vector<std::string>{});
    EXPECT_TRUE(stdfs::is_empty(dir / "tmp"));
}

TEST_F(StoreTest, changes_are_answered_after_the_log_flush_of_their_group_and_share_groups) {
    open();
    run(io, store->add_mutable_directory("d", "fingerprint"));
    run(io, store->add_mutable_directory("m", "fingerprint"));
    flush.take();
    flush.hold_logs();

    auto a = start(io, link("a", OnExisting::replace));
    ASSERT_TRUE(until(io, [&] { return flush.count("log") == 1; }));
    EXPECT_FALSE(a.done());
    // Written already (a reader sees it), but not answered until it is durable.
    EXPECT_EQ(store->entries("d").size(), 1u);

    // Arriving while that flush runs, these share the next group. The duplicate directory
    // fails, undoing only itself.
    auto b = start(io, link("b", OnExisting::replace));
    auto duplicate = start(io, store->add_mutable_directory("m", "fingerprint"));
    auto c = start(io, link("c", OnExisting::replace));
    flush.pass_logs(1);
    ASSERT_TRUE(until(io, [&] { return a.done() && flush.count("log") == 2; }));
    EXPECT_EQ(a.result().get(), std::vector{LinkResult::created});
    EXPECT_FALSE(b.done());
    EXPECT_FALSE(duplicate.done());
    EXPECT_FALSE(c.done());

    flush.pass_logs(1);
    ASSERT_TRUE(until(io, [&] { return b.done() && duplicate.done() && c.done(); }));
    EXPECT_EQ(b.result().get(), std::vector{LinkResult::created});
    EXPECT_THROW(duplicate.result().get(), db::SqliteError);
    EXPECT_EQ(c.result().get(), std::vector{LinkResult::created});
    EXPECT_EQ(flush.take(), (std::vector<std::string>{"log", "log"}));
    EXPECT_EQ(store->entries("d").size(), 3u);
}

TEST_F(StoreTest, a_read_that_may_see_a_change_being_flushed_is_answered_after_the_flush) {
    open();
    run(io, store->add_mutable_directory("d", "fingerprint"));
    run(io, store->add_mutable_directory("e", "fingerprint"));
    flush.take();
    flush.hold_logs();

    auto a = start(io, link("a", OnExisting::replace));
    ASSERT_TRUE(until(io, [&] { return flush.count("log") == 1; }));
    // "d" as read now holds "a", which a power loss would still take; "e" holds nothing of
    // the group being flushed.
    EXPECT_EQ(store->entries("d").size(), 1u);
    auto d_read = start(io, store->durable("d"));
    auto e_read = start(io, store->durable("e"));
    run_ready(io);
    EXPECT_TRUE(e_read.done());
    EXPECT_FALSE(d_read.done());

    flush.pass_logs(1);
    ASSERT_TRUE(until(io, [&] { return d_read.done() && a.done(); }));
    EXPECT_NO_THROW(d_read.result().get());
    // Once durable, reads of it go through at once.
    auto later = start(io, store->durable("d"));
    run_ready(io);
    EXPECT_TRUE(later.done());
}

TEST_F(StoreTest, the_worker_checkpoints_the_log_into_the_database_while_the_store_is_open) {
    open();
    run(io, store->add_mutable_directory("d", "fingerprint"));
    auto database = dir / "grove.sqlite";
    auto before = stdfs::file_size(database);
    // Enough changes for several thousand log frames (pages).
    std::string padding(1500, 'p');
    for (int round = 0; round < 1000 && stdfs::file_size(database) == before; ++round) {
        std::vector<GroveStore::Link> links;
        for (int i = 0; i < 50; ++i) {
            links.push_back({fmt::format("{}-{}-{}", round, i, padding), "child", OnExisting::replace});
        }
        run(io, store->link("d", std::move(links), 1));
        run_ready(io);
    }
    EXPECT_GT(stdfs::file_size(database), before);
    auto entries = store->entries("d").size();
    close();
    open();
    EXPECT_EQ(store->entries("d").size(), entries);
}

TEST_F(StoreTest, a_checkpoint_holds_writes_until_the_database_is_flushed_while_reads_go_on) {
    open();
    run(io, store->add_mutable_directory("d", "fingerprint"));
    flush.hold_databases();
    std::string padding(1500, 'p');
    int round = 0;
    std::optional<async::Task<std::vector<LinkResult>>> linked;
    for (; round < 1000 && flush.count("database") == 0; ++round) {
        std::vector<GroveStore::Link> links;
        for (int i = 0; i < 50; ++i) {
            links.push_back({fmt::format("{}-{}-{}", round, i, padding), "child", OnExisting::replace});
        }
        linked.emplace(start(io, store->link("d", std::move(links), 1)));
        ASSERT_TRUE(until(io, [&] { return linked->done() || flush.count("database") > 0; }));
    }
    ASSERT_GT(flush.count("database"), 0u) << "no checkpoint after " << round << " rounds";
    // The round that found the checkpoint under way waits with the writes below.
    const std::size_t waiting = linked->done() ? 0 : 50;
    // The log is flushed before its copy into the database, and nothing since.
    auto calls = flush.take();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "log");
    EXPECT_EQ(calls.back(), "database");

    auto entries = store->entries("d").size();
    EXPECT_GT(entries, 0u);
    auto small = start(io, store->add_small_immutable({"small", fields(5), "bytes"}));
    auto change = start(io, link("late", OnExisting::replace));
    run_ready(io);
    EXPECT_FALSE(small.done());
    EXPECT_FALSE(change.done());
    EXPECT_EQ(store->entries("d").size(), entries);
    EXPECT_FALSE(store->find_immutable("small"));

    flush.pass_databases(1);
    ASSERT_TRUE(until(io, [&] { return small.done() && change.done() && linked->done(); }));
    EXPECT_TRUE(small.result().get());
    EXPECT_EQ(change.result().get().at(0), LinkResult::created);
    close();
    open();
    EXPECT_EQ(store->entries("d").size(), entries + waiting + 1);
    EXPECT_TRUE(store->find_immutable("small"));
}

TEST_F(StoreTest, no_other_connection_reads_an_open_store) {
    open();
    // The log's index is the connection's own, not a file shared with others.
    EXPECT_FALSE(stdfs::exists(dir / "grove.sqlite-shm"));
    auto other = raw();
    other->execute("PRAGMA busy_timeout = 0");
    EXPECT_THROW(other->prepare("SELECT count(*) FROM immutables").step(), db::SqliteError);
    close();
    other->prepare("SELECT count(*) FROM immutables").step();
}

TEST_F(StoreTest, a_version_2_store_is_upgraded_keeping_what_survived) {
    {
        // A version 2 store: objects are files; rows above the durable mark were never flushed,
        // and a power loss left one of them short and took another.
        std::vector<std::string> statements{
            "CREATE TABLE immutables (storage_index BLOB PRIMARY KEY, uri_extension_hash BLOB NOT NULL,"
            " needed INTEGER NOT NULL, total INTEGER NOT NULL, size INTEGER NOT NULL, directory INTEGER NOT NULL)",
            "CREATE TABLE mutable_directories (storage_index BLOB PRIMARY KEY, fingerprint BLOB NOT NULL)",
            "CREATE TABLE entries (directory BLOB NOT NULL, name TEXT NOT NULL, child TEXT NOT NULL,"
            " metadata TEXT NOT NULL, PRIMARY KEY (directory, name)) WITHOUT ROWID",
            "CREATE TABLE durable_immutables (id INTEGER PRIMARY KEY CHECK (id = 0), upto INTEGER NOT NULL)",
            "INSERT INTO durable_immutables VALUES (0, 1)",
            "INSERT INTO mutable_directories VALUES (x'64', x'6670')",
            "INSERT INTO entries VALUES (x'64', 'n', 'child', '{}')",
            "PRAGMA user_version = 2",
        };
        auto old = raw();
        for (const auto& statement : statements) {
            old->execute(statement);
        }
        stdfs::create_directories(dir / "immutable");
        for (std::string name : {"durable", "whole", "short", "gone"}) {
            old->execute("INSERT INTO immutables VALUES (?, 'ueb', 1, 1, 7, 0)", db::Blob{name});
        }
    }
    auto path_of = [](const std::string& storage_index) { return stdfs::path(grid::base32_encode(storage_index)); };
    for (std::string name : {"durable", "whole", "short"}) {
        fs::write_file_atomically(dir / "immutable" / path_of(name), name == "short" ? "sho" : "content",
                                  stdfs::perms::owner_read | stdfs::perms::owner_write);
    }

    open();
    EXPECT_TRUE(store->find_immutable("durable"));
    EXPECT_TRUE(store->find_immutable("whole"));
    EXPECT_FALSE(store->find_immutable("short"));
    EXPECT_FALSE(store->find_immutable("gone"));
    EXPECT_FALSE(stdfs::exists(store->immutable_path("short")));
    // The survivor above the mark was flushed before the mark went.
    EXPECT_EQ(flush.take(), (std::vector<std::string>{"file " + path_of("whole").string(), "directory immutable"}));
    EXPECT_EQ(fs::read_file(std::get<stdfs::path>(store->content("whole"))), "content");
    EXPECT_EQ(store->find_mutable_directory("d").value().fingerprint, "fp");
    EXPECT_EQ(generation(), 0);
    EXPECT_EQ(store->entries("d").size(), 1u);
    EXPECT_TRUE(add_small("short", "short content"));
    run(io, link("m", OnExisting::replace));
    EXPECT_GT(generation(), 0);
    // The entry from before has its directory's generation of then: changed since anything older.
    auto since = store->entries_since("d", 0);
    ASSERT_EQ(since.size(), 1u);
    EXPECT_EQ(since[0].name, "m");
    close();
    EXPECT_EQ(db::Schema::get_version(*raw()), 4);
}

TEST_F(StoreTest, an_unversioned_store_adopts_its_tables) {
    {
        auto old = raw();
        old->execute("CREATE TABLE mutable_directories (storage_index BLOB PRIMARY KEY, fingerprint BLOB NOT NULL)");
        old->execute("INSERT INTO mutable_directories VALUES (?, ?)", db::Blob{"d"}, db::Blob{"fp"});
    }
    open();
    EXPECT_EQ(store->find_mutable_directory("d").value().fingerprint, "fp");
    EXPECT_EQ(store->entries("d").size(), 0u);
    run(io, link("n", OnExisting::replace));
    EXPECT_EQ(store->entries("d").size(), 1u);
}

}  // namespace
}  // namespace cedar::grove
