// How the global database and every folder database are opened and used.
//
// Both are versioned by a db::Schema: `open_upgraded` opens a file and brings it to the
// schema's version inside one "BEGIN IMMEDIATE TRANSACTION", so an upgrade either happens
// completely or not at all, and a database newer than the software fails with
// `DatabaseSchemaTooNew` without being touched.
//
// `LockableDatabase` wraps a folder database's connection. Every folder operation runs through
// `with_cursor(name, body)`: one IMMEDIATE transaction per operation, committed when the body
// returns and rolled back when it throws. An operation that needs another's work inside its
// own transaction calls that operation's inner form (which takes the open cursor); calling a
// public form from inside a transaction is a programming error and fails at once with
// `RecusiveTransaction` instead of nesting.
//
// A transaction commits durably (synchronous=FULL: the write-ahead log is flushed before the
// commit returns) unless it is begun with Durability::deferred: its commit then survives a
// killed process at once but a power loss only after the next durable commit or flush of the
// log (config/group_flush.h). Deferred commits are for work that, if lost, is merely done again
// with the same result; whoever then tells someone about it flushes first.
#pragma once

#include "db/schema.h"
#include "db/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace cedar::config {

// The SQLite layer's names, as the configuration code and its callers spell them.
using db::Blob;
using db::Connection;
using db::DatabaseSchemaTooNew;
using db::Schema;
using db::SchemaUpgrade;
using db::SqlValue;
using db::SqliteError;
using db::Statement;
using db::change_user_version;

// The handle an operation body works with: the connection, inside the open transaction.
using Cursor = Connection;

// The file path of a database.
struct SQLite3DatabaseLocation {
    std::filesystem::path location;

    std::unique_ptr<Connection> connect() const { return Connection::open(location); }
};

// The page cache of a configuration database's connection, in KiB.
inline constexpr int page_cache_kib = 512;

// Opens the database and runs the schema's upgrades in one IMMEDIATE transaction: committed
// when they succeed, rolled back (and the failure rethrown) when they fail. The connection
// keeps at most `page_cache_kib` of pages in memory.
std::unique_ptr<Connection> open_upgraded(const SQLite3DatabaseLocation& location, const Schema& schema);

// Base of the two failures of LockableDatabase: a fixed message, the operation being called and
// the operation from which it was called, each optional. The text is the message, then
// " when calling '{operation}'", then " from '{caller}'", then ".".
class DatabaseUsageError : public std::logic_error {
public:
    DatabaseUsageError(std::string_view message, std::optional<std::string> operation,
                       std::optional<std::string> caller);

    const std::optional<std::string>& operation() const { return operation_; }
    const std::optional<std::string>& caller() const { return caller_; }

private:
    std::optional<std::string> operation_;
    std::optional<std::string> caller_;
};

class ClosedDatabase : public DatabaseUsageError {
public:
    explicit ClosedDatabase(std::optional<std::string> operation = std::nullopt,
                            std::optional<std::string> caller = std::nullopt);
};

class RecusiveTransaction : public DatabaseUsageError {
public:
    explicit RecusiveTransaction(std::optional<std::string> operation = std::nullopt,
                                 std::optional<std::string> caller = std::nullopt);
};

enum class Durability { full, deferred };

class LockableDatabase {
public:
    explicit LockableDatabase(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

    bool in_transaction() const { return current_operation_.has_value(); }
    // The database file.
    const std::filesystem::path& path() const { return connection_->path(); }
    bool closed() const { return closed_; }
    // Transactions begun so far: the figure to watch when making the folder's work cheaper.
    std::uint64_t transactions() const { return transactions_; }

    // Marks the database closed and closes the connection. Idempotent.
    void close();

    // An open transaction on behalf of `operation`. The destructor rolls back unless commit()
    // was called; either way the database leaves the transaction.
    class Transaction {
    public:
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        ~Transaction();

        Cursor& cursor() { return *database_.connection_; }
        void commit();

    private:
        friend class LockableDatabase;
        explicit Transaction(LockableDatabase& database) : database_(database) {}
        void finish();
        LockableDatabase& database_;
        bool finished_ = false;
        Durability durability_ = Durability::full;
    };

    // Throws ClosedDatabase when closed, RecusiveTransaction when a transaction is open (the
    // open one's operation named as the caller), else begins "BEGIN IMMEDIATE TRANSACTION".
    std::unique_ptr<Transaction> transaction(std::string_view operation, Durability durability = Durability::full);

    // Runs body(cursor) in a transaction of its own, as described at the top of this file.
    template <class F>
    auto with_cursor(std::string_view operation, F&& body, Durability durability = Durability::full)
        -> decltype(body(std::declval<Cursor&>())) {
        auto tx = transaction(operation, durability);
        if constexpr (std::is_void_v<decltype(body(tx->cursor()))>) {
            body(tx->cursor());
            tx->commit();
        } else {
            auto result = body(tx->cursor());
            tx->commit();
            return result;
        }
    }

    // Runs body(cursor) outside any transaction, for an operation that reads with one
    // statement: SQLite gives that statement a read transaction of its own, which takes no
    // write lock and commits nothing, where with_cursor's IMMEDIATE transaction does both. A
    // body that needs two statements to agree uses with_cursor. Fails as with_cursor does when
    // the database is closed or a transaction is open.
    template <class F>
    auto read(std::string_view operation, F&& body) -> decltype(body(std::declval<Cursor&>())) {
        if (closed_) throw ClosedDatabase(std::string(operation), current_operation_);
        if (current_operation_) throw RecusiveTransaction(std::string(operation), current_operation_);
        return body(*connection_);
    }

    // Runs body(cursor) in one read transaction ("BEGIN DEFERRED"), for many reads that would
    // each begin and end a read of their own: they see one state of the database and begin a
    // read once. The body must not write. Fails as with_cursor does when the database is
    // closed or a transaction is open; ends the read however the body leaves.
    template <class F>
    auto read_together(std::string_view operation, F&& body) -> decltype(body(std::declval<Cursor&>())) {
        if (closed_) throw ClosedDatabase(std::string(operation), current_operation_);
        if (current_operation_) throw RecusiveTransaction(std::string(operation), current_operation_);
        connection_->execute("BEGIN DEFERRED TRANSACTION");
        current_operation_ = std::string(operation);
        try {
            if constexpr (std::is_void_v<decltype(body(*connection_))>) {
                body(*connection_);
                end_read();
            } else {
                auto result = body(*connection_);
                end_read();
                return result;
            }
        } catch (...) {
            current_operation_.reset();
            connection_->rollback();
            throw;
        }
    }

private:
    void end_read() {
        current_operation_.reset();
        connection_->commit();
    }

    std::unique_ptr<Connection> connection_;
    std::optional<std::string> current_operation_;
    bool closed_ = false;
    std::uint64_t transactions_ = 0;
};

}  // namespace cedar::config
