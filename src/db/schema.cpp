/*
 * Brings a database up to date at opening: the file is opened, a write transaction begun, the
 * stored version read, and the upgrades from that index on are run, each raising the version by
 * one. Reading the version inside the transaction matters, since two processes opening the same
 * old file could otherwise both apply the same upgrade.
 */
#include "db/schema.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace cedar::db {

void SchemaUpgrade::run(Connection& connection) const {
    for (const auto& statement : statements) {
        connection.execute(statement);
    }
    change_user_version(connection, [](std::int64_t old) { return old + 1; });
}

Schema::Schema(std::vector<SchemaUpgrade> upgrades) : upgrades_(std::move(upgrades)) {
    if (upgrades_.size() > MAXIMUM_UPGRADES) {
        throw std::invalid_argument(fmt::format("Schema has {} upgrades, greater than maximum allowed {}",
                                                upgrades_.size(), MAXIMUM_UPGRADES));
    }
}

std::int64_t Schema::get_version(Connection& connection) {
    auto statement = connection.prepare("PRAGMA user_version");
    statement.step();
    return statement.int64(0);
}

std::vector<SchemaUpgrade> Schema::get_upgrades(std::int64_t from_version) const {
    if (from_version < 0) from_version = 0;
    // Guards the iterator arithmetic below. With 5 upgrades, version 3 gets elements 3 and 4;
    // version 5 or above gets none.
    if (from_version >= version()) return {};
    return {upgrades_.begin() + from_version, upgrades_.end()};
}

void Schema::run_upgrades(Connection& connection) const {
    auto current = get_version(connection);
    if (current > version()) {
        throw DatabaseSchemaTooNew(version(), current);
    }
    for (const auto& upgrade : get_upgrades(current)) {
        upgrade.run(connection);
    }
}

DatabaseSchemaTooNew::DatabaseSchemaTooNew(std::int64_t software_version, std::int64_t database_version)
    : std::runtime_error(fmt::format("DatabaseSchemaTooNew(software_version={}, database_version={})",
                                     software_version, database_version)),
      software_version_(software_version),
      database_version_(database_version) {}

void change_user_version(Connection& connection, const std::function<std::int64_t(std::int64_t)>& get_new_version) {
    auto new_version = get_new_version(Schema::get_version(connection));
    // SQLite keeps user_version in a signed 32-bit header field, so a number outside that range
    // could not be stored as given.
    if (new_version < std::numeric_limits<std::int32_t>::min() ||
        new_version > std::numeric_limits<std::int32_t>::max()) {
        throw std::out_of_range(fmt::format("user_version {} does not fit in a signed 32-bit integer", new_version));
    }
    // A pragma takes no bound parameters; the value is an integer we computed, printed in decimal.
    connection.execute(fmt::format("PRAGMA user_version = {}", new_version));
    auto stored = Schema::get_version(connection);
    if (stored != new_version) {
        throw std::runtime_error(fmt::format("Failed to record new user_version {} (stored {})", new_version, stored));
    }
}

void upgrade(Connection& connection, const Schema& schema) {
    connection.immediate_transaction([&](Connection& c) { schema.run_upgrades(c); });
}

std::unique_ptr<Connection> open_upgraded(const std::filesystem::path& path, const Schema& schema) {
    auto connection = Connection::open(path);
    // If the upgrade throws, the unique_ptr closes the connection, so a caller never gets one
    // whose upgrade failed.
    upgrade(*connection, schema);
    return connection;
}

}  // namespace cedar::db
