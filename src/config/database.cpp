#include "config/database.h"

#include <fmt/format.h>

namespace cedar::config {

std::unique_ptr<Connection> open_upgraded(const SQLite3DatabaseLocation& location, const Schema& schema) {
    auto connection = db::open_upgraded(location.location, schema);
    // SQLite's default page cache (2 MiB per connection) fills up with a folder of ten
    // thousand files and stays resident for the daemon's life. The pages are in the system's
    // file cache as well, so a smaller cache costs little more than copies from there.
    connection->limit_page_cache(page_cache_kib);
    return connection;
}

namespace {

std::string usage_text(std::string_view message, const std::optional<std::string>& operation,
                       const std::optional<std::string>& caller) {
    std::string text(message);
    if (operation) text += fmt::format(" when calling '{}'", *operation);
    if (caller) text += fmt::format(" from '{}'", *caller);
    text += ".";
    return text;
}

}  // namespace

// The base is initialised first, so usage_text reads both names before they are moved into the
// members.
DatabaseUsageError::DatabaseUsageError(std::string_view message, std::optional<std::string> operation,
                                       std::optional<std::string> caller)
    : std::logic_error(usage_text(message, operation, caller)),
      operation_(std::move(operation)),
      caller_(std::move(caller)) {}

ClosedDatabase::ClosedDatabase(std::optional<std::string> operation, std::optional<std::string> caller)
    : DatabaseUsageError("Tried to operate on a closed database", std::move(operation), std::move(caller)) {}

RecusiveTransaction::RecusiveTransaction(std::optional<std::string> operation, std::optional<std::string> caller)
    : DatabaseUsageError("Tried to enter a recursive transaction", std::move(operation), std::move(caller)) {}

void LockableDatabase::close() {
    // Set before the connection is closed, so transaction() refuses further work even if that
    // close throws.
    closed_ = true;
    if (connection_) connection_->close();
}

namespace {

// The synchronisation of the next commits; set outside transactions only.
void set_synchronous(Connection& connection, Durability durability) noexcept {
    try {
        connection.execute(durability == Durability::full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    } catch (...) {
        // Left as it was: a deferred transaction then commits durably (slower, never less
        // safe), and a failure to go back to FULL shows at the next statement anyway.
    }
}

}  // namespace

std::unique_ptr<LockableDatabase::Transaction> LockableDatabase::transaction(std::string_view operation,
                                                                            Durability durability) {
    if (closed_) {
        throw ClosedDatabase(std::string(operation), current_operation_);
    }
    if (current_operation_) {
        throw RecusiveTransaction(std::string(operation), current_operation_);
    }
    if (durability == Durability::deferred) {
        set_synchronous(*connection_, Durability::deferred);
    }
    // The operation counts as in its transaction only once BEGIN succeeded: a BEGIN that fails
    // ("database is locked" after the busy wait) leaves nothing to roll back.
    try {
        connection_->begin_immediate();
    } catch (...) {
        if (durability == Durability::deferred) set_synchronous(*connection_, Durability::full);
        throw;
    }
    current_operation_ = std::string(operation);
    ++transactions_;
    auto transaction = std::unique_ptr<Transaction>(new Transaction(*this));
    transaction->durability_ = durability;
    return transaction;
}

void LockableDatabase::Transaction::finish() {
    finished_ = true;
    database_.current_operation_.reset();
    if (durability_ == Durability::deferred) {
        set_synchronous(*database_.connection_, Durability::full);
    }
}

void LockableDatabase::Transaction::commit() {
    database_.connection_->commit();
    finish();
}

LockableDatabase::Transaction::~Transaction() {
    if (!finished_) {
        database_.connection_->rollback();
        finish();
    }
}

}  // namespace cedar::config
