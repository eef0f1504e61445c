#include "config/database.h"

#include <limits>

namespace cedar::config {

void SchemaUpgrade::run(Cursor& cursor) const {
    for (const auto& statement : statements) {
        cursor.execute(statement);
    }
    change_user_version(cursor, [](std::int64_t old) { return old + 1; });
}

Schema::Schema(std::vector<SchemaUpgrade> upgrades) : upgrades_(std::move(upgrades)) {
    if (upgrades_.size() > MAXIMUM_UPGRADES) {
        throw std::invalid_argument(fmt::format("Schema has {} upgrades, greater than maximum allowed {}",
                                                upgrades_.size(), MAXIMUM_UPGRADES));
    }
}

std::int64_t Schema::get_version(Cursor& cursor) {
    auto statement = cursor.prepare("PRAGMA user_version");
    statement.step();
    return statement.int64(0);
}

std::vector<SchemaUpgrade> Schema::get_upgrades(std::int64_t from_version) const {
    if (from_version < 0) from_version = 0;
    if (from_version >= version()) return {};
    return {upgrades_.begin() + from_version, upgrades_.end()};
}

void Schema::run_upgrades(Cursor& cursor) const {
    auto current = get_version(cursor);
    if (current > version()) {
        throw DatabaseSchemaTooNew(version(), current);
    }
    for (const auto& upgrade : get_upgrades(current)) {
        upgrade.run(cursor);
    }
}

DatabaseSchemaTooNew::DatabaseSchemaTooNew(std::int64_t software_version, std::int64_t database_version)
    : std::runtime_error(fmt::format("DatabaseSchemaTooNew(software_version={}, database_version={})",
                                     software_version, database_version)),
      software_version_(software_version),
      database_version_(database_version) {}

void change_user_version(Cursor& cursor, const std::function<std::int64_t(std::int64_t)>& get_new_version) {
    auto new_version = get_new_version(Schema::get_version(cursor));
    if (new_version < std::numeric_limits<std::int32_t>::min() ||
        new_version > std::numeric_limits<std::int32_t>::max()) {
        throw std::out_of_range(fmt::format("user_version {} does not fit in a signed 32-bit integer", new_version));
    }
    // A pragma takes no bound parameters; the value is an integer we computed, printed in decimal.
    cursor.execute(fmt::format("PRAGMA user_version = {}", new_version));
    auto stored = Schema::get_version(cursor);
    if (stored != new_version) {
        throw std::runtime_error(fmt::format("Failed to record new user_version {} (stored {})", new_version, stored));
    }
}

std::unique_ptr<Connection> open_upgraded(const SQLite3DatabaseLocation& location, const Schema& schema) {
    auto connection = location.connect();
    connection->immediate_transaction([&](Cursor& cursor) { schema.run_upgrades(cursor); });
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
    closed_ = true;
    if (connection_) connection_->close();
}

std::unique_ptr<LockableDatabase::Transaction> LockableDatabase::transaction(std::string_view operation) {
    if (closed_) {
        throw ClosedDatabase(std::string(operation), current_operation_);
    }
    if (current_operation_) {
        throw RecusiveTransaction(std::string(operation), current_operation_);
    }
    // The operation counts as in its transaction only once BEGIN succeeded: a BEGIN that fails
    // ("database is locked" after the busy wait) leaves nothing to roll back.
    connection_->begin_immediate();
    current_operation_ = std::string(operation);
    return std::unique_ptr<Transaction>(new Transaction(*this));
}

void LockableDatabase::Transaction::commit() {
    database_.connection_->commit();
    finished_ = true;
    database_.current_operation_.reset();
}

LockableDatabase::Transaction::~Transaction() {
    if (!finished_) {
        database_.connection_->rollback();
        database_.current_operation_.reset();
    }
}

}  // namespace cedar::config
