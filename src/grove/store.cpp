/*
 * Keeps immutable objects as files beside a SQLite database that holds their fields, the mutable
 * directories and the directory entries. An upload moves from a temporary file to its final name,
 * then gets a row and joins `unsynced_`, with no flush. Creating a mutable directory or linking an
 * entry goes through `mutable_change`, which flushes what `unsynced_` lists, commits the change
 * together with the durable mark, and then empties the list. Opening a store rebuilds the list
 * from the rows above the mark. The methods share one connection and one list without locks, so
 * calls must not overlap.
 */
#include "grove/store.h"

#include "db/schema.h"
#include "grid/base32.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace cedar::grove {

namespace {

using db::Blob;

// The durable mark starts at the highest rowid already stored, say 7. In an empty store max()
// gives NULL, which coalesce turns into 0, below the first rowid.
const db::Schema& store_schema() {
    static const db::Schema schema({
        // Stores made before the store carried a version hold these tables at version 0,
        // hence "IF NOT EXISTS": upgrading such a store adopts its tables as they are.
        db::SchemaUpgrade{{
            "CREATE TABLE IF NOT EXISTS immutables ("
            " storage_index BLOB PRIMARY KEY, uri_extension_hash BLOB NOT NULL, needed INTEGER NOT NULL,"
            " total INTEGER NOT NULL, size INTEGER NOT NULL, directory INTEGER NOT NULL)",
            "CREATE TABLE IF NOT EXISTS mutable_directories ("
            " storage_index BLOB PRIMARY KEY, fingerprint BLOB NOT NULL)",
            "CREATE TABLE IF NOT EXISTS entries ("
            " directory BLOB NOT NULL, name TEXT NOT NULL, child TEXT NOT NULL, metadata TEXT NOT NULL,"
            " PRIMARY KEY (directory, name)) WITHOUT ROWID",
        }},
        // The rowid up to which immutable rows (and their files) are known durable. Stores
        // older than this flushed every object at once, so all they hold is durable.
        db::SchemaUpgrade{{
            "CREATE TABLE durable_immutables (id INTEGER PRIMARY KEY CHECK (id = 0), upto INTEGER NOT NULL)",
            "INSERT INTO durable_immutables SELECT 0, coalesce(max(rowid), 0) FROM immutables",
        }},
    });
    return schema;
}

class SystemFlush final : public StoreFlush {
public:
    void flush_file(const std::filesystem::path& path) override {
        auto fd = fs::open_file(path, O_RDONLY);
        if (::fsync(fd.get()) != 0) {
            fs::throw_errno("cannot flush", path);
        }
    }
    void flush_directory(const std::filesystem::path& dir) override { fs::sync_directory(dir); }
};

}  // namespace

StoreFlush& system_flush() {
    static SystemFlush flush;
    return flush;
}

GroveStore::GroveStore(const std::filesystem::path& dir, StoreFlush& flush) : dir_(dir), flush_(flush) {
    std::filesystem::create_directories(dir_ / "immutable");
    std::filesystem::create_directories(dir_ / "tmp");
    for (const auto& leftover : std::filesystem::directory_iterator(dir_ / "tmp")) {
        std::filesystem::remove(leftover.path());
    }
    db_ = db::Connection::open(dir_ / "grove.sqlite");
    // The journal mode can only change outside a transaction, so it is set before upgrading.
    // NORMAL is the default for everything; mutable changes raise it to FULL for their commit.
    db_->execute("PRAGMA journal_mode=WAL");
    db_->execute("PRAGMA synchronous=NORMAL");
    // Recovery reads `durable_immutables`, which an older store gets only from this upgrade, so
    // the upgrade comes first.
    db::upgrade(*db_, store_schema());
    recover_unsynced();
}

// With a mark of 5, rows 6 and 7 are checked. If both record 100 bytes and their files hold 100
// and 40, row 6 is listed as unsynced and row 7 is dropped with its file.
void GroveStore::recover_unsynced() {
    db_->immediate_transaction([&](db::Connection& c) {
        std::vector<std::string> lost;
        {
            auto query = c.prepare(
                "SELECT storage_index, size FROM immutables"
                " WHERE rowid > (SELECT upto FROM durable_immutables) ORDER BY rowid");
            while (query.step()) {
                auto storage_index = query.blob(0);
                auto path = immutable_path(storage_index);
                // Given an error code, a missing file does not throw here but counts as lost, like
                // a short one.
                std::error_code error;
                auto size = std::filesystem::file_size(path, error);
                if (!error && size == static_cast<std::uintmax_t>(query.int64(1))) {
                    unsynced_.push_back(std::move(path));
                } else {
                    lost.push_back(std::move(storage_index));
                }
            }
        }
        // The query has closed by now, so no row is deleted from a table still being read. SQLite
        // numbers a new row one above the highest rowid: with rows 6 and 7 dropped and a mark of
        // 5, the next upload gets 6, still above the mark.
        for (const auto& storage_index : lost) {
            c.execute("DELETE FROM immutables WHERE storage_index = ?", Blob{storage_index});
            std::error_code ignored;
            // Should the transaction fail after this, the row stays without its file, and the next
            // opening drops it again.
            std::filesystem::remove(immutable_path(storage_index), ignored);
        }
    });
}

// Leaves the list as it is, since only a commit in `mutable_change` may empty it. After a failed
// flush or commit, the next change therefore flushes the same files again.
void GroveStore::flush_unsynced() {
    if (unsynced_.empty()) {
        return;
    }
    for (const auto& path : unsynced_) {
        flush_.flush_file(path);
    }
    flush_.flush_directory(dir_ / "immutable");
}

// A failed flush throws before the database is touched. `body` has to return a value, because the
// result is held while the list is emptied. A `body` that returns a refusal still commits, and so
// still advances the mark.
template <class F>
auto GroveStore::mutable_change(F&& body) -> decltype(body(std::declval<db::Connection&>())) {
    flush_unsynced();
    bool advance = !unsynced_.empty();
    // SQLite does not let this setting change inside a transaction, so it is raised before the
    // transaction starts and lowered after it ends, also when `body` throws.
    db_->execute("PRAGMA synchronous=FULL");
    struct BackToNormal {
        db::Connection& c;
        ~BackToNormal() {
            try {
                c.execute("PRAGMA synchronous=NORMAL");
            } catch (...) {
                // Left at FULL: slower, never less safe.
            }
        }
    } back_to_normal{*db_};
    auto result = db_->immediate_transaction([&](db::Connection& c) {
        // Nothing suspends between the flush and this update, so no upload slips in and the
        // highest rowid is covered: with a mark of 5 and uploads in rows 6 and 7, the mark becomes
        // 7.
        if (advance) {
            c.execute("UPDATE durable_immutables SET upto = (SELECT coalesce(max(rowid), 0) FROM immutables)");
        }
        return body(c);
    });
    // Committed with FULL: the rows and files flushed above are durable, and the mark says so.
    unsynced_.clear();
    return result;
}

std::unique_ptr<fs::TempFile> GroveStore::new_temp_file() const {
    return std::make_unique<fs::TempFile>(dir_ / "tmp");
}

std::filesystem::path GroveStore::immutable_path(const std::string& storage_index) const {
    return dir_ / "immutable" / grid::base32_encode(storage_index);
}

std::optional<GroveStore::Immutable> GroveStore::find_immutable(const std::string& storage_index) {
    auto query =
        db_->prepare("SELECT uri_extension_hash, needed, total, size, directory FROM immutables WHERE storage_index = ?");
    query.bind(1, Blob{storage_index});
    if (!query.step()) {
        return std::nullopt;
    }
    return Immutable{query.blob(0), static_cast<std::uint64_t>(query.int64(1)),
                     static_cast<std::uint64_t>(query.int64(2)), static_cast<std::uint64_t>(query.int64(3)),
                     query.int64(4) != 0};
}

bool GroveStore::add_immutable(const std::string& storage_index, const Immutable& fields, fs::TempFile& file) {
    // Checked before the file moves, so a duplicate upload leaves the stored file and its row
    // untouched.
    if (find_immutable(storage_index)) {
        return false;
    }
    // The content reaches its final name before the row that announces it, so a row always
    // has its file; a crash in between leaves a file that the next upload simply replaces.
    // Neither is flushed here: the next mutable change does it (see the header).
    auto path = immutable_path(storage_index);
    file.commit_unsynced(path);
    db_->execute("INSERT INTO immutables VALUES (?, ?, ?, ?, ?, ?)", Blob{storage_index},
                 Blob{fields.uri_extension_hash}, static_cast<std::int64_t>(fields.needed_shares),
                 static_cast<std::int64_t>(fields.total_shares), static_cast<std::int64_t>(fields.size),
                 std::int64_t{fields.directory ? 1 : 0});
    unsynced_.push_back(std::move(path));
    return true;
}

void GroveStore::add_mutable_directory(const std::string& storage_index, const std::string& fingerprint) {
    mutable_change([&](db::Connection& c) {
        c.execute("INSERT INTO mutable_directories VALUES (?, ?)", Blob{storage_index}, Blob{fingerprint});
        return true;
    });
}

std::optional<std::string> GroveStore::mutable_fingerprint(const std::string& storage_index) {
    auto query = db_->prepare("SELECT fingerprint FROM mutable_directories WHERE storage_index = ?");
    query.bind(1, Blob{storage_index});
    if (!query.step()) {
        return std::nullopt;
    }
    return query.blob(0);
}

// Relinking a name keeps its first creation time: linked at 100 and replaced at 250, the entry
// carries linkcrtime 100 and linkmotime 250. Whether the directory exists is not checked here.
GroveStore::LinkResult GroveStore::link(const std::string& directory, const std::string& name,
                                        const std::string& child, OnExisting on_existing, double now) {
    return mutable_change([&](db::Connection& c) {
        auto created = now;
        bool exists = false;
        {
            auto query = c.prepare("SELECT metadata FROM entries WHERE directory = ? AND name = ?");
            query.bind_all(Blob{directory}, name);
            exists = query.step();
            if (exists) {
                if (on_existing == OnExisting::refuse) {
                    return LinkResult::refused_existing;
                }
                // With exceptions off, unreadable metadata parses to a discarded value that is not
                // an object, so the creation time falls back to `now`.
                auto old = nlohmann::json::parse(query.text(0), nullptr, false);
                if (old.is_object() && old.contains("linkcrtime") && old["linkcrtime"].is_number()) {
                    created = old["linkcrtime"].get<double>();
                }
            }
        }
        nlohmann::ordered_json metadata{{"linkcrtime", created}, {"linkmotime", now}};
        c.execute("INSERT OR REPLACE INTO entries VALUES (?, ?, ?, ?)", Blob{directory}, name, child,
                  metadata.dump());
        return exists ? LinkResult::replaced : LinkResult::created;
    });
}

// An unknown directory and an empty one both give an empty vector; `mutable_fingerprint` tells
// them apart for mutable directories.
std::vector<GroveStore::Entry> GroveStore::entries(const std::string& directory) {
    auto query = db_->prepare("SELECT name, child, metadata FROM entries WHERE directory = ? ORDER BY name");
    query.bind(1, Blob{directory});
    std::vector<Entry> result;
    while (query.step()) {
        result.push_back(Entry{query.text(0), query.text(1), query.text(2)});
    }
    return result;
}

}  // namespace cedar::grove
