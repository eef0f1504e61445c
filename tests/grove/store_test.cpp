// GroveStore against a real directory: its database is versioned, stores from before the
// version adopt it, and linking honours the caller's choice for an existing name.
#include "db/schema.h"
#include "grove/store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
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
    EXPECT_EQ(db::Schema::get_version(*raw()), 1);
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
    EXPECT_EQ(db::Schema::get_version(*raw()), 1);
    raw()->execute("PRAGMA user_version = 2");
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

}  // namespace
}  // namespace cedar::grove
