// The one place that talks to libsqlite3: a connection that owns its `sqlite3*`, prepared
// statements that bind values and read columns, and the error type for SQLite's failures. The
// folder and global configuration databases and the grove node's store all go through it.
//
// Every connection waits up to 5 seconds for a lock held by another connection (another
// process, usually the command-line tool beside the daemon) and then fails with SQLite's own
// "database is locked". Opening sets no other pragma: journal mode, foreign keys (off), the
// page cache (2 MiB) and the rest stay SQLite's defaults unless the owner of the database sets
// them.
//
// Statements are prepared once per connection and kept: asking again for the same SQL text
// hands out the prepared statement, reset and with its bindings cleared, so a statement that
// was dropped half-way (an exception between bind and the last step) never leaks its state
// into the next use.
//
// Runs on the loop thread only; a connection is not shared between threads. Statements must
// not outlive their connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>

struct sqlite3;
struct sqlite3_stmt;

namespace cedar::db {

// A failure reported by SQLite. The text is SQLite's own message ("database is locked",
// "UNIQUE constraint failed: conflicted_files.relpath, conflicted_files.conflict_author").
class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}

    // The extended result code (SQLITE_BUSY, SQLITE_CONSTRAINT_PRIMARYKEY, ...).
    int code() const { return code_; }
    // The primary result code (the low byte of the extended one).
    int primary_code() const { return code_ & 0xff; }

private:
    int code_;
};

struct Blob {
    std::string bytes;
    friend bool operator==(const Blob&, const Blob&) = default;
};

// A value with SQLite's storage classes: NULL, INTEGER, REAL, TEXT, BLOB.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

class Connection;

// One prepared statement. Obtained from Connection::prepare; bind with `bind` (1-based
// positions, like SQLite), then `step` until it returns false.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    Statement& bind(int position, std::int64_t value);
    Statement& bind(int position, int value) { return bind(position, static_cast<std::int64_t>(value)); }
    Statement& bind(int position, double value);
    Statement& bind(int position, std::string_view text);
    Statement& bind(int position, const std::string& text) { return bind(position, std::string_view(text)); }
    Statement& bind(int position, const char* text) { return bind(position, std::string_view(text)); }
    Statement& bind(int position, const Blob& blob);
    Statement& bind(int position, std::nullptr_t);
    Statement& bind(int position, const SqlValue& value);
    template <class T>
    Statement& bind(int position, const std::optional<T>& value) {
        return value ? bind(position, *value) : bind(position, nullptr);
    }

    // Binds every argument in order, starting at position 1.
    template <class... Args>
    Statement& bind_all(const Args&... args) {
        int position = 0;
        (bind(++position, args), ...);
        return *this;
    }

    // Advances to the next row: true when a row is available, false when done.
    bool step();
    // Steps until done, for statements that return no rows.
    void run();

    bool is_null(int column) const;
    std::int64_t int64(int column) const;
    std::optional<std::int64_t> optional_int64(int column) const;
    std::string text(int column) const;
    std::optional<std::string> optional_text(int column) const;
    // The column's bytes as stored (a BLOB's content), without conversion.
    std::string blob(int column) const;
    SqlValue value(int column) const;

private:
    friend class Connection;
    struct CacheEntry;
    // `entry` is the connection's cache slot this statement came from, or null for a statement
    // prepared for one use (finalized on destruction).
    Statement(Connection& connection, sqlite3_stmt* statement, CacheEntry* entry);

    Connection* connection_;
    sqlite3_stmt* statement_;
    CacheEntry* entry_;
};

// A connection's slot for one SQL text: the prepared statement (null once the connection has
// closed) and whether a Statement holds it right now.
struct Statement::CacheEntry {
    sqlite3_stmt* statement = nullptr;
    bool in_use = false;
};

class Connection {
public:
    // Opens (creating when missing) the database file and sets the 5-second busy wait. Throws
    // SqliteError when the file cannot be opened, releasing everything SQLite allocated.
    static std::unique_ptr<Connection> open(const std::filesystem::path& path);

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Keeps at most `kib` KiB of database pages in memory (SQLite's `cache_size`).
    void limit_page_cache(int kib);

    // A prepared statement for `sql`, prepared on first use and reused after. A statement that
    // is still in use when asked for again (a nested use of one query) is prepared afresh for
    // that one use.
    Statement prepare(std::string_view sql);

    // Runs one statement that returns no rows, binding `args` in order.
    template <class... Args>
    void execute(std::string_view sql, const Args&... args) {
        auto statement = prepare(sql);
        statement.bind_all(args...);
        statement.run();
    }

    // Rows changed by the last INSERT, UPDATE or DELETE.
    int changes() const;

    // Runs `body` in a transaction begun with "BEGIN IMMEDIATE TRANSACTION": committed when
    // the body returns, rolled back when it throws.
    template <class F>
    auto immediate_transaction(F&& body) -> decltype(body(*this));

    // Runs `body` in a read transaction ("BEGIN", deferred): several reads that take and drop
    // the file's locks once between them, and see one state of the database. Ended when the
    // body returns or throws.
    template <class F>
    auto read_transaction(F&& body) -> decltype(body(*this));

    void begin_immediate();
    void commit();
    // Rolls back if a transaction is open; never throws.
    void rollback() noexcept;

    bool is_open() const { return db_ != nullptr; }
    // Closes the connection. Statements still handed out are finalized when dropped, and the
    // file is released after the last of them.
    void close();

    const std::filesystem::path& path() const { return path_; }
    sqlite3* handle() const { return db_; }

    [[noreturn]] void fail(int code) const;

private:
    friend class Statement;
    explicit Connection(std::filesystem::path path) : path_(std::move(path)) {}
    void release(sqlite3_stmt* statement, Statement::CacheEntry* entry) noexcept;
    // Runs `body` in the transaction just begun: committed when it returns, rolled back when
    // it throws.
    template <class F>
    auto in_transaction(F&& body) -> decltype(body(*this));

    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
    // Hashes a key and the text of a lookup alike, so that looking up needs no key made.
    struct SqlHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view sql) const noexcept { return std::hash<std::string_view>{}(sql); }
    };
    // Keyed by SQL text. The map never moves its entries, so a statement handed out can point
    // at its own.
    std::unordered_map<std::string, Statement::CacheEntry, SqlHash, std::equal_to<>> cache_;
};

template <class F>
auto Connection::in_transaction(F&& body) -> decltype(body(*this)) {
    try {
        if constexpr (std::is_void_v<decltype(body(*this))>) {
            body(*this);
            commit();
        } else {
            auto result = body(*this);
            commit();
            return result;
        }
    } catch (...) {
        rollback();
        throw;
    }
}

template <class F>
auto Connection::immediate_transaction(F&& body) -> decltype(body(*this)) {
    begin_immediate();
    return in_transaction(std::forward<F>(body));
}

template <class F>
auto Connection::read_transaction(F&& body) -> decltype(body(*this)) {
    execute("BEGIN");
    return in_transaction(std::forward<F>(body));
}

}  // namespace cedar::db
