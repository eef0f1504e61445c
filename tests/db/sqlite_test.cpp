#include "db/schema.h"
#include "db/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace cedar::db {
namespace {

namespace stdfs = std::filesystem;

// Every statement SQLite holds prepared on the connection, cached or not.
std::vector<sqlite3_stmt*> live_statements(const Connection& c) {
    std::vector<sqlite3_stmt*> result;
    for (auto* s = sqlite3_next_stmt(c.handle(), nullptr); s != nullptr; s = sqlite3_next_stmt(c.handle(), s)) {
        result.push_back(s);
    }
    return result;
}

struct SqliteTest : ::testing::Test {
    stdfs::path dir;
    std::unique_ptr<Connection> db;
    void SetUp() override {
        char templ[] = "/tmp/cedar-db-XXXXXX";
        dir = ::mkdtemp(templ);
        db = Connection::open(dir / "db.sqlite");
        db->execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)");
    }
    void TearDown() override {
        db.reset();
        stdfs::remove_all(dir);
    }
};

TEST_F(SqliteTest, a_statement_is_prepared_once_and_reused) {
    for (int k = 0; k < 5; ++k) db->execute("INSERT INTO t VALUES (?, ?)", k, "x");
    ASSERT_EQ(live_statements(*db).size(), 2u);  // the CREATE TABLE and the INSERT

    // A nested use of a query that is out gets a one-off statement, gone once dropped.
    auto outer = db->prepare("SELECT k FROM t");
    ASSERT_TRUE(outer.step());
    {
        auto inner = db->prepare("SELECT k FROM t");
        EXPECT_EQ(live_statements(*db).size(), 4u);
    }
    EXPECT_EQ(live_statements(*db).size(), 3u);

    // Text that does not prepare is refused each time, and nothing of it is kept.
    EXPECT_THROW(db->prepare("SELECT nope FROM t"), SqliteError);
    EXPECT_THROW(db->prepare("SELECT nope FROM t"), SqliteError);
    EXPECT_EQ(live_statements(*db).size(), 3u);
}

TEST_F(SqliteTest, a_statement_dropped_by_an_exception_is_reset_before_reuse) {
    db->execute("INSERT INTO t VALUES (1, 'one')");
    db->execute("INSERT INTO t VALUES (2, 'two')");

    try {
        db->execute("INSERT INTO t VALUES (?, ?)", 1, "again");
        FAIL() << "expected a constraint failure";
    } catch (const SqliteError& e) {
        EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_PRIMARYKEY);
    }
    // The failed step left the statement in an error state; the next use runs normally.
    db->execute("INSERT INTO t VALUES (?, ?)", 3, "three");

    // A query abandoned half-way by an exception must not stay busy (it would hold the read
    // transaction open) nor keep its bindings or position.
    constexpr std::string_view query = "SELECT v FROM t WHERE k >= ? ORDER BY k";
    try {
        auto statement = db->prepare(query);
        statement.bind(1, 2);
        ASSERT_TRUE(statement.step());
        throw std::runtime_error("abandon");
    } catch (const std::runtime_error&) {
    }
    for (auto* s : live_statements(*db)) EXPECT_FALSE(sqlite3_stmt_busy(s)) << sqlite3_sql(s);
    auto statement = db->prepare(query);
    EXPECT_FALSE(statement.step());  // the unbound parameter is NULL again: no row compares >= NULL
}

TEST_F(SqliteTest, failing_to_open_leaks_nothing) {
    // Warm up SQLite's global state so that only the failed open's allocations are compared.
    Connection::open(dir / "warm.sqlite").reset();
    auto before = sqlite3_memory_used();
    ASSERT_GT(before, 0) << "SQLite does not count its memory here";
    for (int i = 0; i < 3; ++i) {
        try {
            Connection::open(dir / "missing" / "db.sqlite");
            FAIL() << "expected the open to fail";
        } catch (const SqliteError& e) {
            EXPECT_EQ(e.primary_code(), SQLITE_CANTOPEN);
        }
    }
    EXPECT_EQ(sqlite3_memory_used(), before);
}

TEST_F(SqliteTest, upgrading_runs_only_the_missing_upgrades_and_refuses_newer_databases) {
    Schema one({SchemaUpgrade{{"CREATE TABLE a (x)"}}});
    Schema two({SchemaUpgrade{{"CREATE TABLE a (x)"}}, SchemaUpgrade{{"INSERT INTO a VALUES (2)"}}});
    open_upgraded(dir / "s.sqlite", one).reset();
    auto upgraded = open_upgraded(dir / "s.sqlite", two);
    EXPECT_EQ(Schema::get_version(*upgraded), 2);
    upgraded.reset();
    EXPECT_THROW(open_upgraded(dir / "s.sqlite", one), DatabaseSchemaTooNew);
}

}  // namespace
}  // namespace cedar::db
