// GroveStore against a real directory: its database is versioned, stores from before the
// version adopt it, linking honours the caller's choice for an existing name, and immutable
// objects are flushed no later than the next mutable change, with the ones a power loss took
// dropped when the store opens again.
#include "db/schema.h"
#include "fs/files.h"
#include "grove/store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace cedar::grove {
namespace {

namespace stdfs = std::filesystem;

struct StoreTest : ::testing::Test {
    stdfs::path dir;
    void SetUp() override {
        char templ[] = "/tmp/cedar-store-XXXXXX";
        dir = ::mkdtemp(templ);
    }
    void TearDown() override { stdfs::remove_all(dir); }

    // Stores `content` under `storage_index` as an upload does.
    static bool add(GroveStore& store, const std::string& storage_index, const std::string& content) {
        auto file = store.new_temp_file();
        file->write(content);
        GroveStore::Immutable fields{"ueb", 1, 1, content.size(), false};
        return store.add_immutable(storage_index, fields, *file);
    }

    std::unique_ptr<db::Connection> raw() { return db::Connection::open(dir / "grove.sqlite"); }
    std::string journal_mode() {
        auto connection = raw();
        auto statement = connection->prepare("PRAGMA journal_mode");
        statement.step();
        return statement.text(0);
    }
};

TEST_F(StoreTest, new_store_is_versioned_and_in_wal_mode) {
    GroveStore store(dir);
    EXPECT_EQ(db::Schema::get_version(*raw()), 2);
    EXPECT_EQ(journal_mode(), "wal");
}

TEST_F(StoreTest, unversioned_store_keeps_its_rows_and_newer_store_is_refused) {
    {
        auto old = raw();
        old->execute("CREATE TABLE mutable_directories (storage_index BLOB PRIMARY KEY, fingerprint BLOB NOT NULL)");
        old->execute("INSERT INTO mutable_directories VALUES (?, ?)", db::Blob{"si"}, db::Blob{"fp"});
    }
    {
        GroveStore store(dir);
        EXPECT_EQ(store.mutable_fingerprint("si"), "fp");
        EXPECT_EQ(store.entries("si").size(), 0u);
    }
    EXPECT_EQ(db::Schema::get_version(*raw()), 2);
    raw()->execute("PRAGMA user_version = 3");
    EXPECT_THROW(GroveStore{dir}, db::DatabaseSchemaTooNew);
}

TEST_F(StoreTest, linking_an_existing_name_replaces_or_refuses) {
    using enum GroveStore::LinkResult;
    using OnExisting = GroveStore::OnExisting;
    GroveStore store(dir);
    EXPECT_EQ(store.link("d", "n", "first", OnExisting::refuse, 10), created);
    EXPECT_EQ(store.link("d", "n", "second", OnExisting::refuse, 20), refused_existing);
    EXPECT_EQ(store.link("d", "n", "third", OnExisting::replace, 30), replaced);
    auto entries = store.entries("d");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].child, "third");
    auto metadata = nlohmann::json::parse(entries[0].metadata);
    EXPECT_EQ(metadata["linkcrtime"], 10);
    EXPECT_EQ(metadata["linkmotime"], 30);
}

// Records each flush with the number of mutable rows (entries and mutable directories) that
// another connection could see committed when it was made.
struct RecordingFlush final : StoreFlush {
    using Calls = std::vector<std::pair<stdfs::path, int>>;
    stdfs::path store_dir;
    Calls calls;

    int committed_mutable_rows() const {
        auto connection = db::Connection::open(store_dir / "grove.sqlite");
        auto count = connection->prepare(
            "SELECT (SELECT count(*) FROM entries) + (SELECT count(*) FROM mutable_directories)");
        count.step();
        return static_cast<int>(count.int64(0));
    }
    void flush_file(const stdfs::path& path) override { calls.emplace_back(path, committed_mutable_rows()); }
    void flush_directory(const stdfs::path& dir) override {
        calls.emplace_back(dir, committed_mutable_rows());
    }
    Calls take() { return std::exchange(calls, {}); }
};

TEST_F(StoreTest, immutables_are_flushed_before_any_mutable_change_commits) {
    using OnExisting = GroveStore::OnExisting;
    using Calls = RecordingFlush::Calls;
    RecordingFlush flush;
    flush.store_dir = dir;
    GroveStore store(dir, flush);
    auto objects = dir / "immutable";
    ASSERT_TRUE(add(store, "a", "content a"));
    ASSERT_TRUE(add(store, "b", "content b"));
    EXPECT_FALSE(add(store, "a", "content a"));
    // Readable at once, though not flushed yet.
    EXPECT_EQ(flush.take(), Calls{});
    EXPECT_EQ(fs::read_file(store.immutable_path("b")), "content b");

    // Each object's file, then their directory once, all before the change is committed.
    store.link("d", "n", "child", OnExisting::replace, 1);
    EXPECT_EQ(flush.take(),
              (Calls{{store.immutable_path("a"), 0}, {store.immutable_path("b"), 0}, {objects, 0}}));
    ASSERT_TRUE(add(store, "c", "content c"));
    store.add_mutable_directory("m", "fingerprint");
    EXPECT_EQ(flush.take(), (Calls{{store.immutable_path("c"), 1}, {objects, 1}}));
    // A refused link is a mutable change too: it answers, so what came before is flushed.
    ASSERT_TRUE(add(store, "e", "content e"));
    EXPECT_EQ(store.link("d", "n", "other", OnExisting::refuse, 2), GroveStore::LinkResult::refused_existing);
    EXPECT_EQ(flush.take(), (Calls{{store.immutable_path("e"), 2}, {objects, 2}}));
    // Nothing stored since the last change: nothing to flush.
    store.link("d", "n2", "child", OnExisting::replace, 3);
    EXPECT_EQ(flush.take(), Calls{});
}

TEST_F(StoreTest, reopening_drops_unflushed_objects_whose_content_did_not_survive) {
    {
        GroveStore store(dir);
        ASSERT_TRUE(add(store, "flushed", "flushed content"));
        store.link("d", "n", "child", GroveStore::OnExisting::replace, 1);
        ASSERT_TRUE(add(store, "whole", "whole content"));
        ASSERT_TRUE(add(store, "short", "short content"));
        ASSERT_TRUE(add(store, "gone", "gone content"));
        // What a power loss can leave of files that were never flushed.
        stdfs::resize_file(store.immutable_path("short"), 0);
        stdfs::remove(store.immutable_path("gone"));
    }
    {
        GroveStore store(dir);
        EXPECT_TRUE(store.find_immutable("flushed"));
        EXPECT_TRUE(store.find_immutable("whole"));
        EXPECT_FALSE(store.find_immutable("short"));
        EXPECT_FALSE(store.find_immutable("gone"));
        EXPECT_FALSE(stdfs::exists(store.immutable_path("short")));
        // The survivor is still owed its flush; the lost ones can be stored again.
        EXPECT_EQ(store.unsynced_immutables(), 1u);
        EXPECT_TRUE(add(store, "short", "short content"));
        store.link("d", "n", "child", GroveStore::OnExisting::replace, 2);
    }
    GroveStore store(dir);
    EXPECT_EQ(store.unsynced_immutables(), 0u);
    EXPECT_EQ(fs::read_file(store.immutable_path("short")), "short content");
}

}  // namespace
}  // namespace cedar::grove
