// Schema versioning and the transaction discipline shared by the global database and every
// folder database.
//
// A database's version is SQLite's `user_version` and nothing else. A `Schema` is an ordered
// list of upgrades; element i takes a database from version i to i+1. `open_upgraded` opens a
// file and brings it to the schema's version inside one "BEGIN IMMEDIATE TRANSACTION", so an
// upgrade either happens completely or not at all, and a database newer than the software
// fails with `DatabaseSchemaTooNew` without being touched.
//
// `LockableDatabase` wraps a folder database's connection. Every folder operation runs through
// `with_cursor(name, body)`: one IMMEDIATE transaction per operation, committed when the body
// returns and rolled back when it throws. An operation that needs another's work inside its
// own transaction calls that operation's inner form (which takes the open cursor); calling a
// public form from inside a transaction is a programming error and fails at once with
// `RecusiveTransaction` instead of nesting.
#pragma once

#include "config/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cedar::config {

// The handle an operation body works with: the connection, inside the open transaction.
using Cursor = Connection;

struct SchemaUpgrade {
    std::vector<std::string> statements;

    // Runs the statements in order, then raises the database's version by one. Opens and ends
    // no transaction.
    void run(Cursor& cursor) const;
};

class Schema {
public:
    static constexpr std::size_t MAXIMUM_UPGRADES = 1000;

    // Throws std::invalid_argument "Schema has {n} upgrades, greater than maximum allowed 1000".
    explicit Schema(std::vector<SchemaUpgrade> upgrades);

    std::int64_t version() const { return static_cast<std::int64_t>(upgrades_.size()); }
    const std::vector<SchemaUpgrade>& upgrades() const { return upgrades_; }

    static std::int64_t get_version(Cursor& cursor);
    std::vector<SchemaUpgrade> get_upgrades(std::int64_t from_version) const;

    // Brings the database to this schema's version in whatever transaction the cursor is in.
    // Throws DatabaseSchemaTooNew (writing nothing) when the database is newer.
    void run_upgrades(Cursor& cursor) const;

private:
    std::vector<SchemaUpgrade> upgrades_;
};

class DatabaseSchemaTooNew : public std::runtime_error {
public:
    DatabaseSchemaTooNew(std::int64_t software_version, std::int64_t database_version);

    std::int64_t software_version() const { return software_version_; }
    std::int64_t database_version() const { return database_version_; }

private:
    std::int64_t software_version_;
    std::int64_t database_version_;
};

// Reads `user_version`, writes get_new_version(old), reads it back and throws
// std::runtime_error "Failed to record new user_version {new} (stored {stored})" if it did not
// stick. The new version must fit in a signed 32-bit integer (std::out_of_range otherwise).
void change_user_version(Cursor& cursor, const std::function<std::int64_t(std::int64_t)>& get_new_version);

// The file path of a database.
struct SQLite3DatabaseLocation {
    std::filesystem::path location;

    std::unique_ptr<Connection> connect() const { return Connection::open(location); }
};

// Opens the database and runs the schema's upgrades in one IMMEDIATE transaction: committed
// when they succeed, rolled back (and the failure rethrown) when they fail.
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

class LockableDatabase {
public:
    explicit LockableDatabase(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

    bool in_transaction() const { return current_operation_.has_value(); }
    bool closed() const { return closed_; }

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
        LockableDatabase& database_;
        bool finished_ = false;
    };

    // Throws ClosedDatabase when closed, RecusiveTransaction when a transaction is open (the
    // open one's operation named as the caller), else begins "BEGIN IMMEDIATE TRANSACTION".
    std::unique_ptr<Transaction> transaction(std::string_view operation);

    // Runs body(cursor) in a transaction of its own, as described at the top of this file.
    template <class F>
    auto with_cursor(std::string_view operation, F&& body) -> decltype(body(std::declval<Cursor&>())) {
        auto tx = transaction(operation);
        if constexpr (std::is_void_v<decltype(body(tx->cursor()))>) {
            body(tx->cursor());
            tx->commit();
        } else {
            auto result = body(tx->cursor());
            tx->commit();
            return result;
        }
    }

private:
    std::unique_ptr<Connection> connection_;
    std::optional<std::string> current_operation_;
    bool closed_ = false;
};

}  // namespace cedar::config
