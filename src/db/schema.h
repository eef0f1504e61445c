// Versioned schemas: a database's version is SQLite's `user_version` and nothing else, and a
// Schema is the ordered list of upgrades that brings a database from any older version to the
// current one. Element i of the list takes a database from version i to i+1; a new file is
// version 0 and gets every upgrade, so a database created today and one upgraded over the
// years have the same tables.
//
// An upgrade run happens inside one "BEGIN IMMEDIATE TRANSACTION": it happens completely or
// not at all, and a database newer than the software fails with DatabaseSchemaTooNew without
// being touched.
#pragma once

#include "db/sqlite.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace cedar::db {

struct SchemaUpgrade {
    std::vector<std::string> statements;

    // Runs the statements in order, then raises the database's version by one. Opens and ends
    // no transaction.
    void run(Connection& connection) const;
};

class Schema {
public:
    static constexpr std::size_t MAXIMUM_UPGRADES = 1000;

    // Throws std::invalid_argument "Schema has {n} upgrades, greater than maximum allowed 1000".
    explicit Schema(std::vector<SchemaUpgrade> upgrades);

    std::int64_t version() const { return static_cast<std::int64_t>(upgrades_.size()); }
    const std::vector<SchemaUpgrade>& upgrades() const { return upgrades_; }

    static std::int64_t get_version(Connection& connection);
    std::vector<SchemaUpgrade> get_upgrades(std::int64_t from_version) const;

    // Brings the database to this schema's version in whatever transaction the connection is
    // in. Throws DatabaseSchemaTooNew (writing nothing) when the database is newer.
    void run_upgrades(Connection& connection) const;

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
void change_user_version(Connection& connection, const std::function<std::int64_t(std::int64_t)>& get_new_version);

// Runs the schema's upgrades in one IMMEDIATE transaction: committed when they succeed, rolled
// back (and the failure rethrown) when they fail.
void upgrade(Connection& connection, const Schema& schema);

// Opens the database file and upgrades it as `upgrade` does.
std::unique_ptr<Connection> open_upgraded(const std::filesystem::path& path, const Schema& schema);

}  // namespace cedar::db
