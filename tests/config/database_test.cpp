/*
 * Tests the SQLite layer beneath the configuration classes. The first group opens database files
 * with a list of schema upgrades and checks that the version kept in user_version decides which of
 * them run, and that a failed or refused open changes nothing. The second drives LockableDatabase,
 * whose with_cursor runs a callback in one named transaction that cannot be nested. The last tests
 * cover the text of the usage errors, the storage of values and the reuse of prepared queries.
 * Databases are real files in a temporary directory, so a test can close one and open it again.
 */
#include "config/database.h"

#include "temp_dir.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

namespace cedar::config {
namespace {

using testing::TempDir;

// Version 1 makes a table; version 2 records, in that table, that it ran. Counting the rows
// tells how often upgrade 2 ran.
Schema two_step_schema() {
    return Schema({
        SchemaUpgrade{{"CREATE TABLE runs (upgrade INTEGER)", "INSERT INTO runs VALUES (1)"}},
        SchemaUpgrade{{"CREATE TABLE things (name TEXT)", "INSERT INTO runs VALUES (2)"}},
    });
}

std::int64_t count(Connection& c, std::string_view table) {
    // SQL parameters cannot stand for a table name, so it is formatted into the text. Pass only
    // fixed names here.
    auto statement = c.prepare(fmt::format("SELECT COUNT(*) FROM {}", table));
    statement.step();
    return statement.int64(0);
}

bool has_table(Connection& c, std::string_view table) {
    auto statement = c.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
    // SQLite numbers parameters from 1, whereas result columns start at 0. step() returns true if
    // there is a row, and that alone is the answer.
    statement.bind(1, table);
    return statement.step();
}

TEST(Schema, new_database_reaches_the_schema_version_once) {
    TempDir dir;
    SQLite3DatabaseLocation location{dir / "db.sqlite"};
    {
        // The inner block closes this connection before the file is opened a second time.
        auto db = open_upgraded(location, two_step_schema());
        EXPECT_EQ(Schema::get_version(*db), 2);
        EXPECT_EQ(count(*db, "runs"), 2);
    }
    auto db = open_upgraded(location, two_step_schema());
    EXPECT_EQ(Schema::get_version(*db), 2);
    EXPECT_EQ(count(*db, "runs"), 2) << "a current database must get no upgrade";
}

TEST(Schema, older_database_gets_only_the_missing_upgrades) {
    TempDir dir;
    SQLite3DatabaseLocation location{dir / "db.sqlite"};
    // Only the first upgrade is given, and the returned connection is dropped at once. That leaves
    // a file at version 1 with one row in "runs", as older software would have made.
    open_upgraded(location, Schema({two_step_schema().upgrades()[0]}));
    auto db = open_upgraded(location, two_step_schema());
    EXPECT_EQ(Schema::get_version(*db), 2);
    // One row is from the earlier open and one from upgrade 2. Running upgrade 1 again would fail,
    // because its table already exists.
    EXPECT_EQ(count(*db, "runs"), 2);
    EXPECT_TRUE(has_table(*db, "things"));
}

TEST(Schema, database_newer_than_the_software_is_refused_and_untouched) {
    TempDir dir;
    SQLite3DatabaseLocation location{dir / "db.sqlite"};
    {
        auto db = location.connect();
        db->execute("CREATE TABLE marker (x)");
        // One more than the two upgrades that the schema knows.
        db->execute("PRAGMA user_version = 3");
    }
    try {
        open_upgraded(location, two_step_schema());
        FAIL() << "expected DatabaseSchemaTooNew";
    } catch (const DatabaseSchemaTooNew& e) {
        EXPECT_STREQ(e.what(), "DatabaseSchemaTooNew(software_version=2, database_version=3)");
        EXPECT_EQ(e.software_version(), 2);
        EXPECT_EQ(e.database_version(), 3);
    }
    auto db = location.connect();
    EXPECT_EQ(Schema::get_version(*db), 3);
    // The refusal must come before any upgrade runs, so the first upgrade's table is absent.
    EXPECT_FALSE(has_table(*db, "runs"));
}

TEST(Schema, failing_upgrade_leaves_the_old_version_and_none_of_its_changes) {
    TempDir dir;
    SQLite3DatabaseLocation location{dir / "db.sqlite"};
    open_upgraded(location, Schema({two_step_schema().upgrades()[0]}));
    // Upgrade 2 now has two valid statements ahead of the bad one. They succeed first and must
    // then be rolled back, leaving version 1, no "things" and a single row in "runs".
    Schema broken({
        two_step_schema().upgrades()[0],
        SchemaUpgrade{{"CREATE TABLE things (name TEXT)", "INSERT INTO runs VALUES (2)", "THIS IS NOT SQL"}},
    });
    EXPECT_THROW(open_upgraded(location, broken), SqliteError);
    auto db = location.connect();
    EXPECT_EQ(Schema::get_version(*db), 1);
    EXPECT_FALSE(has_table(*db, "things"));
    EXPECT_EQ(count(*db, "runs"), 1);
}

TEST(Schema, at_most_a_thousand_upgrades) {
    // Empty upgrades are enough here, as the version is simply their number. 1000 is the last
    // accepted count and 1001 the first refused.
    EXPECT_EQ(Schema(std::vector<SchemaUpgrade>(1000)).version(), 1000);
    try {
        Schema(std::vector<SchemaUpgrade>(1001));
        FAIL() << "expected a failure";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Schema has 1001 upgrades, greater than maximum allowed 1000");
    }
}

TEST(Schema, upgrades_from_a_version) {
    auto schema = two_step_schema();
    // The argument is the version a database already has, and that many upgrades are skipped: 2 -
    // 0 = 2 remain, then 2 - 1 = 1, then none.
    EXPECT_EQ(schema.get_upgrades(0).size(), 2u);
    EXPECT_EQ(schema.get_upgrades(1).size(), 1u);
    EXPECT_TRUE(schema.get_upgrades(2).empty());
}

TEST(Schema, user_version_must_fit_in_32_bits) {
    TempDir dir;
    auto db = SQLite3DatabaseLocation{dir / "db.sqlite"}.connect();
    // SQLite keeps user_version as a signed 32-bit number, so 2^31 is one above the largest value
    // that fits.
    EXPECT_THROW(change_user_version(*db, [](std::int64_t) { return std::int64_t{1} << 31; }), std::out_of_range);
    // The callback receives the stored version. It is still 0 in a new file after the refused
    // change, so 0 + 7 gives 7.
    change_user_version(*db, [](std::int64_t old) { return old + 7; });
    EXPECT_EQ(Schema::get_version(*db), 7);
}

class LockableDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto connection = open_upgraded(SQLite3DatabaseLocation{dir_ / "db.sqlite"}, two_step_schema());
        db_ = std::make_unique<LockableDatabase>(std::move(connection));
    }

    void add(std::string_view name) {
        // The name given to with_cursor is what the usage errors quote. This helper opens its own
        // transaction, so calling it inside another with_cursor callback throws; one test below
        // relies on that.
        db_->with_cursor("add", [&](Cursor& c) { c.execute("INSERT INTO things VALUES (?)", name); });
    }
    std::int64_t things() {
        return db_->with_cursor("things", [&](Cursor& c) { return count(c, "things"); });
    }

    TempDir dir_;
    // Declared after dir_ so that it is destroyed first, which closes the database before the
    // directory object goes away.
    std::unique_ptr<LockableDatabase> db_;
};

TEST_F(LockableDatabaseTest, failing_operation_leaves_no_trace) {
    add("kept");
    EXPECT_THROW(db_->with_cursor("add_then_fail",
                                  [&](Cursor& c) {
                                      c.execute("INSERT INTO things VALUES ('lost')");
                                      // An exception that leaves the callback rolls the
                                      // transaction back and then reaches the caller. The insert
                                      // above is undone, while "kept" was committed by an earlier
                                      // call.
                                      throw std::runtime_error("boom");
                                  }),
                 std::runtime_error);
    EXPECT_EQ(things(), 1);
    // If the transaction stayed open, the next with_cursor call would be refused as recursive.
    EXPECT_FALSE(db_->in_transaction());
}

TEST_F(LockableDatabaseTest, recursive_transaction_fails_and_the_database_recovers) {
    try {
        db_->with_cursor("outer", [&](Cursor& c) {
            c.execute("INSERT INTO things VALUES ('outer')");
            // The error is thrown when the inner call tries to begin. Nothing catches it in this
            // callback, so the outer insert is lost too.
            add("inner");
        });
        FAIL() << "expected RecusiveTransaction";
    } catch (const RecusiveTransaction& e) {
        EXPECT_STREQ(e.what(), "Tried to enter a recursive transaction when calling 'add' from 'outer'.");
    }
    EXPECT_EQ(things(), 0) << "the outer operation let the failure through, so it was rolled back";

    // The outer operation may also catch the failure and finish normally.
    db_->with_cursor("outer", [&](Cursor& c) {
        c.execute("INSERT INTO things VALUES ('outer')");
        EXPECT_THROW(add("inner"), RecusiveTransaction);
    });
    // Only the outer row counts, as the inner add never ran its insert.
    EXPECT_EQ(things(), 1);
    add("later");
    EXPECT_EQ(things(), 2);
}

TEST_F(LockableDatabaseTest, closed_database_refuses_every_operation) {
    db_->close();
    EXPECT_TRUE(db_->closed());
    try {
        add("x");
        FAIL() << "expected ClosedDatabase";
    } catch (const ClosedDatabase& e) {
        EXPECT_STREQ(e.what(), "Tried to operate on a closed database when calling 'add'.");
    }
    EXPECT_THROW(things(), ClosedDatabase);
}

TEST(DatabaseUsageError, text_names_what_is_known) {
    // Each name appears in the text only when it was given, so the shorter constructors leave out
    // the missing part.
    EXPECT_STREQ(ClosedDatabase().what(), "Tried to operate on a closed database.");
    EXPECT_STREQ(RecusiveTransaction("a").what(), "Tried to enter a recursive transaction when calling 'a'.");
}

TEST(Connection, values_keep_their_storage_class) {
    TempDir dir;
    auto db = SQLite3DatabaseLocation{dir / "db.sqlite"}.connect();
    // A BLOB column has no type conversion in SQLite. Another declared type could turn, say, a
    // number into text and hide what the binding really stored.
    db->execute("CREATE TABLE v (value BLOB NOT NULL)");
    // The blob contains a zero byte, so its length is given explicitly; otherwise the string would
    // end before it.
    std::vector<SqlValue> values{std::int64_t{-5}, 2.5, std::string("text"), Blob{std::string("\0b", 2)}};
    for (const auto& v : values) db->execute("INSERT INTO v VALUES (?)", v);
    auto statement = db->prepare("SELECT value FROM v ORDER BY rowid");
    std::vector<SqlValue> read;
    while (statement.step()) read.push_back(statement.value(0));
    EXPECT_EQ(read, values);
}

TEST(Connection, nested_use_of_one_query_gets_its_own_statement) {
    TempDir dir;
    auto db = SQLite3DatabaseLocation{dir / "db.sqlite"}.connect();
    db->execute("CREATE TABLE n (x INTEGER)");
    db->execute("INSERT INTO n VALUES (1)");
    db->execute("INSERT INTO n VALUES (2)");
    constexpr std::string_view query = "SELECT x FROM n ORDER BY x";
    int pairs = 0;
    auto outer = db->prepare(query);
    while (outer.step()) {
        // The outer statement is still in the middle of its rows. If both shared one statement,
        // the inner loop would disturb the outer loop's position. Separate ones give 2 x 2 = 4
        // pairs.
        auto inner = db->prepare(query);
        while (inner.step()) ++pairs;
    }
    EXPECT_EQ(pairs, 4);
}

}  // namespace
}  // namespace cedar::config
