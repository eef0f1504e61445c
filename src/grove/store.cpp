#include "grove/store.h"

#include "grid/base32.h"

#include <sqlite3.h>

#include <stdexcept>

namespace cedar::grove {

namespace {

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
    throw std::runtime_error(fmt::format("grove store: {}: {}", what, sqlite3_errmsg(db)));
}

}  // namespace

class GroveStore::Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            fail(db, "prepare");
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }

    Statement& bind(int index, std::string_view text, bool blob = false) {
        int rc = blob ? sqlite3_bind_blob(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT)
                      : sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        if (rc != SQLITE_OK) {
            fail(db_, "bind");
        }
        return *this;
    }
    Statement& bind(int index, std::int64_t value) {
        if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
            fail(db_, "bind");
        }
        return *this;
    }
    // True while there is a row.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc != SQLITE_DONE) {
            fail(db_, "step");
        }
        return false;
    }
    std::string text(int column) const {
        auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
        return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

GroveStore::GroveStore(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_ / "immutable");
    std::filesystem::create_directories(dir_ / "tmp");
    for (const auto& leftover : std::filesystem::directory_iterator(dir_ / "tmp")) {
        std::filesystem::remove(leftover.path());
    }
    auto db_path = dir_ / "grove.sqlite";
    if (sqlite3_open_v2(db_path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw std::runtime_error("grove store: cannot open " + db_path.string() + ": " + message);
    }
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE IF NOT EXISTS immutables ("
         " storage_index BLOB PRIMARY KEY, uri_extension_hash BLOB NOT NULL, needed INTEGER NOT NULL,"
         " total INTEGER NOT NULL, size INTEGER NOT NULL, directory INTEGER NOT NULL)");
    exec("CREATE TABLE IF NOT EXISTS mutable_directories ("
         " storage_index BLOB PRIMARY KEY, fingerprint BLOB NOT NULL)");
    exec("CREATE TABLE IF NOT EXISTS entries ("
         " directory BLOB NOT NULL, name TEXT NOT NULL, child TEXT NOT NULL, metadata TEXT NOT NULL,"
         " PRIMARY KEY (directory, name)) WITHOUT ROWID");
}

GroveStore::~GroveStore() { sqlite3_close(db_); }

void GroveStore::exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error(fmt::format("grove store: {}", message));
    }
}

std::unique_ptr<fs::TempFile> GroveStore::new_temp_file() const {
    return std::make_unique<fs::TempFile>(dir_ / "tmp");
}

std::filesystem::path GroveStore::immutable_path(const std::string& storage_index) const {
    return dir_ / "immutable" / grid::base32_encode(storage_index);
}

std::optional<GroveStore::Immutable> GroveStore::find_immutable(const std::string& storage_index) {
    Statement query(db_,
                    "SELECT uri_extension_hash, needed, total, size, directory FROM immutables WHERE storage_index = ?");
    query.bind(1, storage_index, true);
    if (!query.step()) {
        return std::nullopt;
    }
    return Immutable{query.text(0), static_cast<std::uint64_t>(query.integer(1)),
                     static_cast<std::uint64_t>(query.integer(2)), static_cast<std::uint64_t>(query.integer(3)),
                     query.integer(4) != 0};
}

bool GroveStore::add_immutable(const std::string& storage_index, const Immutable& fields, fs::TempFile& file) {
    if (find_immutable(storage_index)) {
        return false;
    }
    // The content reaches its final name before the row that announces it, so a row always
    // has its file; a crash in between leaves a file that the next upload simply replaces.
    file.commit(immutable_path(storage_index));
    Statement insert(db_, "INSERT INTO immutables VALUES (?, ?, ?, ?, ?, ?)");
    insert.bind(1, storage_index, true)
        .bind(2, fields.uri_extension_hash, true)
        .bind(3, static_cast<std::int64_t>(fields.needed_shares))
        .bind(4, static_cast<std::int64_t>(fields.total_shares))
        .bind(5, static_cast<std::int64_t>(fields.size))
        .bind(6, std::int64_t{fields.directory ? 1 : 0});
    insert.step();
    return true;
}

void GroveStore::add_mutable_directory(const std::string& storage_index, const std::string& fingerprint) {
    Statement insert(db_, "INSERT INTO mutable_directories VALUES (?, ?)");
    insert.bind(1, storage_index, true).bind(2, fingerprint, true);
    insert.step();
}

std::optional<std::string> GroveStore::mutable_fingerprint(const std::string& storage_index) {
    Statement query(db_, "SELECT fingerprint FROM mutable_directories WHERE storage_index = ?");
    query.bind(1, storage_index, true);
    if (!query.step()) {
        return std::nullopt;
    }
    return query.text(0);
}

GroveStore::LinkResult GroveStore::link(const std::string& directory, const std::string& name,
                                        const std::string& child, bool replace, double now) {
    exec("BEGIN IMMEDIATE TRANSACTION");
    try {
        Statement query(db_, "SELECT metadata FROM entries WHERE directory = ? AND name = ?");
        query.bind(1, directory, true).bind(2, name);
        auto created = now;
        bool exists = query.step();
        if (exists) {
            if (!replace) {
                exec("ROLLBACK");
                return LinkResult::refused_existing;
            }
            auto old = nlohmann::json::parse(query.text(0), nullptr, false);
            if (old.is_object() && old.contains("linkcrtime") && old["linkcrtime"].is_number()) {
                created = old["linkcrtime"].get<double>();
            }
        }
        nlohmann::ordered_json metadata{{"linkcrtime", created}, {"linkmotime", now}};
        Statement upsert(db_, "INSERT OR REPLACE INTO entries VALUES (?, ?, ?, ?)");
        upsert.bind(1, directory, true).bind(2, name).bind(3, child).bind(4, metadata.dump());
        upsert.step();
        exec("COMMIT");
        return exists ? LinkResult::replaced : LinkResult::created;
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::vector<GroveStore::Entry> GroveStore::entries(const std::string& directory) {
    Statement query(db_, "SELECT name, child, metadata FROM entries WHERE directory = ? ORDER BY name");
    query.bind(1, directory, true);
    std::vector<Entry> result;
    while (query.step()) {
        result.push_back(Entry{query.text(0), query.text(1), query.text(2)});
    }
    return result;
}

}  // namespace cedar::grove
