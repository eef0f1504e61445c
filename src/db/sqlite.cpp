/*
 * Wraps SQLite handles so that every failing call surfaces as a thrown SqliteError and every
 * prepared statement goes back to its owner. Connection::prepare lends out a Statement together
 * with its cache slot; callers bind, step and read columns, and the Statement's destructor hands
 * the handle to Connection::release, which either resets it for reuse or finalizes it. The slot's
 * in_use flag and the connection's db_ pointer are the shared state that decides between the two.
 */
#include "db/sqlite.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <utility>

namespace cedar::db {

namespace {

constexpr int busy_timeout_ms = 5000;

}  // namespace

// Statement

Statement::Statement(Connection& connection, sqlite3_stmt* statement, CacheEntry* entry)
    : connection_(&connection), statement_(statement), entry_(entry) {}

// The source's handle is nulled so that only one of the two destructors releases it; a moved-from
// Statement releases nothing.
Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), statement_(std::exchange(other.statement_, nullptr)), entry_(other.entry_) {}

Statement::~Statement() {
    if (statement_ != nullptr) {
        connection_->release(statement_, entry_);
    }
}

Statement& Statement::bind(int position, std::int64_t value) {
    // A position outside the statement's parameters, such as 0, makes SQLite return SQLITE_RANGE,
    // which fail turns into an exception.
    if (int rc = sqlite3_bind_int64(statement_, position, value); rc != SQLITE_OK) connection_->fail(rc);
    return *this;
}

Statement& Statement::bind(int position, double value) {
    if (int rc = sqlite3_bind_double(statement_, position, value); rc != SQLITE_OK) connection_->fail(rc);
    return *this;
}

Statement& Statement::bind(int position, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may be
    // gone before step runs.
    int rc = sqlite3_bind_text64(statement_, position, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) connection_->fail(rc);
    return *this;
}

Statement& Statement::bind(int position, const Blob& blob) {
    // An empty Blob still gives a non-null pointer from std::string, so it is stored as a
    // zero-length BLOB and not as NULL.
    int rc = sqlite3_bind_blob64(statement_, position, blob.bytes.data(), blob.bytes.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) connection_->fail(rc);
    return *this;
}

Statement& Statement::bind(int position, std::nullptr_t) {
    if (int rc = sqlite3_bind_null(statement_, position); rc != SQLITE_OK) connection_->fail(rc);
    return *this;
}

Statement& Statement::bind(int position, const SqlValue& value) {
    // Picks the overload from the alternative held at run time; monostate has no overload of its
    // own and goes through the nullptr one.
    return std::visit(
        [&](const auto& v) -> Statement& {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return bind(position, nullptr);
            } else {
                return bind(position, v);
            }
        },
        value);
}

bool Statement::step() {
    int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // fail never returns, which is why no return statement follows. A lock still held when the
    // busy wait runs out arrives here as SQLITE_BUSY.
    connection_->fail(rc);
}

void Statement::run() {
    while (step()) {
    }
}

bool Statement::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(statement_, column); }

std::optional<std::int64_t> Statement::optional_int64(int column) const {
    if (is_null(column)) return std::nullopt;
    return int64(column);
}

std::string Statement::text(int column) const {
    // The pointer is fetched before the length: sqlite3_column_text may convert the value to
    // UTF-8, and sqlite3_column_bytes then counts the converted form. Taking the size from the
    // call also keeps embedded zero bytes.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (data == nullptr) return {};
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::optional<std::string> Statement::optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
}

std::string Statement::blob(int column) const {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(statement_, column));
    // SQLite returns null for a zero-length BLOB as well as for NULL, so both read as an empty
    // string here; is_null tells them apart.
    if (data == nullptr) return {};
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

SqlValue Statement::value(int column) const {
    // The type is asked for before any accessor runs, since a converting read can leave the
    // reported type undefined.
    switch (sqlite3_column_type(statement_, column)) {
        case SQLITE_INTEGER:
            return int64(column);
        case SQLITE_FLOAT:
            return sqlite3_column_double(statement_, column);
        case SQLITE_TEXT:
            return text(column);
        case SQLITE_BLOB:
            return Blob{blob(column)};
        default:
            return std::monostate{};
    }
}

// Connection

std::unique_ptr<Connection> Connection::open(const std::filesystem::path& path) {
    // The constructor is private, so make_unique cannot reach it. Owning the object before opening
    // lets the destructor close the handle if the throw below happens.
    std::unique_ptr<Connection> connection(new Connection(path));
    int rc = sqlite3_open_v2(path.c_str(), &connection->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite allocates a handle even when opening fails; `connection` closes it on the way out.
        std::string message = connection->db_ ? sqlite3_errmsg(connection->db_) : sqlite3_errstr(rc);
        throw SqliteError(rc, fmt::format("unable to open database file '{}': {}", path.string(), message));
    }
    // From here on result codes carry their detail in the higher bytes, which SqliteError::code()
    // passes on.
    sqlite3_extended_result_codes(connection->db_, 1);
    sqlite3_busy_timeout(connection->db_, busy_timeout_ms);
    return connection;
}

void Connection::limit_page_cache(int kib) {
    // Run once, not through the statement cache.
    const auto pragma = fmt::format("PRAGMA cache_size = -{}", kib);
    if (int rc = sqlite3_exec(db_, pragma.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK) {
        fail(rc);
    }
}

Connection::~Connection() { close(); }

void Connection::close() {
    if (db_ == nullptr) return;
    // Statements handed out and still alive are finalized when their owners drop them (release()
    // sees the closed connection); sqlite3_close_v2 defers the real close until then.
    for (auto& [sql, entry] : cache_) {
        // Only idle statements are finalized here. One in use keeps its slot and handle until
        // release finds db_ null and finalizes it, so no handle is finalized twice.
        if (!entry.in_use) {
            sqlite3_finalize(entry.statement);
            entry.statement = nullptr;
        }
    }
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void Connection::fail(int code) const {
    if (db_ == nullptr) throw SqliteError(code, sqlite3_errstr(code));
    // The connection's message describes the latest failure; it may be more precise than the
    // generic text for the code ("UNIQUE constraint failed: ..." rather than "constraint failed").
    int extended = sqlite3_extended_errcode(db_);
    // The connection's code is trusted only if its low byte agrees with the failure being
    // reported. For code 19 and an extended 2067 (8 * 256 + 19) the low bytes match and 2067 is
    // thrown; otherwise the caller's code is kept.
    if ((extended & 0xff) != (code & 0xff)) extended = code;
    throw SqliteError(extended, sqlite3_errmsg(db_));
}

Statement Connection::prepare(std::string_view sql) {
    if (db_ == nullptr) throw SqliteError(SQLITE_MISUSE, "Cannot operate on a closed database.");
    // Looked up by the text as given: a key is made only for a statement seen the first time.
    auto it = cache_.find(sql);
    if (it != cache_.end() && !it->second.in_use) {
        it->second.in_use = true;
        return Statement(*this, it->second.statement, &it->second);
    }
    // True when the text has no slot yet, so the new statement will get one. It is false only when
    // the slot exists but is busy.
    const bool cached = it == cache_.end();
    sqlite3_stmt* statement = nullptr;
    // The length is passed because a string_view need not end in a zero byte. The persistent flag
    // tells SQLite that the statement will be kept for long.
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), cached ? SQLITE_PREPARE_PERSISTENT : 0,
                                &statement, nullptr);
    if (rc != SQLITE_OK) fail(rc);
    if (!cached) {
        // The cached copy is busy (a nested use of the same query): this one lives alone.
        return Statement(*this, statement, nullptr);
    }
    // The slot is added only after preparing succeeded, so SQL that fails to compile leaves
    // nothing in the cache.
    auto& entry = cache_.emplace(std::string(sql), Statement::CacheEntry{}).first->second;
    entry.statement = statement;
    entry.in_use = true;
    return Statement(*this, statement, &entry);
}

void Connection::release(sqlite3_stmt* statement, Statement::CacheEntry* entry) noexcept {
    if (entry == nullptr || db_ == nullptr) {
        sqlite3_finalize(statement);
        if (entry != nullptr) entry->statement = nullptr;
    } else {
        // sqlite3_reset repeats the error of a failed step; that error was reported already.
        sqlite3_reset(statement);
        // Resetting keeps bound values, so they are cleared separately; otherwise a parameter left
        // unbound next time would reuse the old value.
        sqlite3_clear_bindings(statement);
    }
    if (entry != nullptr) entry->in_use = false;
}

int Connection::changes() const { return sqlite3_changes(db_); }

// IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and not
// at the first write inside the transaction.
void Connection::begin_immediate() { execute("BEGIN IMMEDIATE TRANSACTION"); }

void Connection::commit() { execute("COMMIT"); }

void Connection::rollback() noexcept {
    // Autocommit is off only while a transaction is open. SQLite ends the transaction itself on
    // some errors, and a ROLLBACK would then fail.
    if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) {
        // Called directly because execute can throw, which would end the program in a noexcept
        // function; the result is ignored.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

}  // namespace cedar::db
