#include "config/folder_config.h"

#include "fs/files.h"
#include "grid/base32.h"
#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/algorithm/string/join.hpp>

namespace cedar::config {

const Schema& folder_schema() {
    // The foreign keys name a table "local_snapshot" that does not exist. Enforcement is off on
    // every connection, so the clauses have no effect; switching it on would make every insert
    // into these two tables fail.
    static const Schema schema({SchemaUpgrade{{
        R"(CREATE TABLE config
(
    author_name          TEXT PRIMARY KEY,
    author_private_key   TEXT,
    stash_path           TEXT,
    collective_dircap    TEXT,
    upload_dircap        TEXT,
    cedar_directory      TEXT,
    poll_interval        INTEGER NOT NULL,
    scan_interval        INTEGER CHECK ([scan_interval] > 0)
))",
        R"(CREATE TABLE local_snapshots
(
    identifier           TEXT PRIMARY KEY,
    relpath              TEXT,
    content_path         TEXT
))",
        R"(CREATE TABLE local_snapshot_metadata
(
    [snapshot_identifier] TEXT NOT NULL,
    [key]                 TEXT NOT NULL,
    [value]               BLOB NOT NULL,
    FOREIGN KEY([snapshot_identifier]) REFERENCES [local_snapshot]([identifier])
))",
        R"(CREATE TABLE local_snapshot_parent
(
    [snapshot_identifier] TEXT NOT NULL,
    [index]               INTEGER CHECK ([index] >= 0) NOT NULL,
    [local_only]          BOOL NOT NULL,
    [parent_identifier]   TEXT NOT NULL,
    FOREIGN KEY([snapshot_identifier]) REFERENCES [local_snapshot]([identifier])
))",
        R"(CREATE TABLE current_snapshots
(
    [relpath]            TEXT PRIMARY KEY,
    [snapshot_cap]       TEXT,
    [content_cap]        TEXT,
    [metadata_cap]       TEXT,
    [mtime_ns]           INTEGER,
    [ctime_ns]           INTEGER,
    [size]               INTEGER,
    [last_updated_ns]    INTEGER NOT NULL,
    [upload_duration_ns] INTEGER
))",
        R"(CREATE TABLE conflicted_files
(
    [relpath]            TEXT NOT NULL,
    [conflict_author]    TEXT NOT NULL,
    [snapshot_cap]       TEXT,
    PRIMARY KEY([relpath], [conflict_author])
))",
                                }},
                                // The folder's directory, by device and inode: null until known
                                // (databases made before it was kept).
                                SchemaUpgrade{{
                                    "ALTER TABLE config ADD COLUMN root_device INTEGER",
                                    "ALTER TABLE config ADD COLUMN root_inode INTEGER",
                                }},
                                // A snapshot whose content is the folder's file itself: the
                                // file's "size mtime_ns ctime_ns inode" when the snapshot was
                                // made; null for a stash copy.
                                SchemaUpgrade{{
                                    "ALTER TABLE local_snapshots ADD COLUMN in_place_state TEXT",
                                }},
                                // A small file's content, kept with its snapshot instead of a
                                // stash file (content_path is then null): a version without
                                // the column would take such a snapshot for a deletion.
                                SchemaUpgrade{{
                                    "ALTER TABLE local_snapshots ADD COLUMN content BLOB",
                                }}});
    return schema;
}

std::unique_ptr<Connection> open_folder_database(const SQLite3DatabaseLocation& location) {
    auto connection = open_upgraded(location, folder_schema());
    // Write-ahead log with full synchronisation: a commit is one append to the log and one
    // flush of it, where the default rollback journal flushes the journal, the database and
    // the directory several times per commit. What is guaranteed stays as it was: a commit
    // that returned survives a killed process and a power loss, and an interrupted one leaves
    // no trace. (synchronous=NORMAL would drop the flush too, but a power loss could then undo
    // the last commits: a downloaded file recorded as placed would look like a local change.)
    // The mode is stored in the file; the synchronisation is per connection, hence set here,
    // where every connection to a folder database is opened.
    connection->execute("PRAGMA journal_mode=WAL");
    connection->execute("PRAGMA synchronous=FULL");
    // Indexes are not part of the stored format, so they are made here rather than by a schema
    // upgrade. Reading a file's chain joins the metadata and parent rows on the snapshot's
    // identifier: without an index on it, each upload read the rows of every snapshot still
    // waiting, quadratic in the backlog after a scan of many files.
    // Pending placements are transient (a row lives from just before a download is written
    // into the folder until it is recorded), so the table is made here instead of by a schema
    // upgrade: a database stays readable by a version that does not know the table, which
    // only loses the settling of a crash it could not settle anyway.
    connection->execute(
        "CREATE TABLE IF NOT EXISTS pending_placements ([relpath] TEXT PRIMARY KEY, [snapshot_cap] TEXT NOT NULL,"
        " [content_cap] TEXT, [metadata_cap] TEXT NOT NULL, [mtime_ns] INTEGER, [size] INTEGER)");
    connection->execute("CREATE INDEX IF NOT EXISTS local_snapshots_relpath ON local_snapshots (relpath)");
    connection->execute("CREATE INDEX IF NOT EXISTS local_snapshot_metadata_snapshot"
                        " ON local_snapshot_metadata (snapshot_identifier)");
    connection->execute("CREATE INDEX IF NOT EXISTS local_snapshot_parent_snapshot"
                        " ON local_snapshot_parent (snapshot_identifier)");
    return connection;
}

LocalSnapshotCollision::LocalSnapshotCollision(std::string identifier)
    : std::invalid_argument(fmt::format("LocalSnapshot '{}' is already stored", identifier)),
      identifier_(std::move(identifier)) {}

LocalSnapshotMissingParent::LocalSnapshotMissingParent(std::string parent_identifier)
    : std::invalid_argument(fmt::format("Parent LocalSnapshot '{}' is not stored", parent_identifier)),
      parent_identifier_(std::move(parent_identifier)) {}

LocalSnapshotRequiresParent::LocalSnapshotRequiresParent(std::string snapshot_identifier, std::string relpath,
                                                         std::vector<std::string> missing_parents)
    : std::invalid_argument(fmt::format("LocalSnapshot for '{}' should have at least one parent: {}", relpath,
                                        boost::algorithm::join(missing_parents, " "))),
      snapshot_identifier_(std::move(snapshot_identifier)),
      relpath_(std::move(relpath)),
      missing_parents_(std::move(missing_parents)) {}

InconsistentLocalSnapshots::InconsistentLocalSnapshots(const std::vector<std::string>& candidates)
    : std::runtime_error(fmt::format("Database state inconsistent when loading local snapshot.  Leaf candidates: {}",
                                     boost::algorithm::join(candidates, " "))) {}

RemoteSnapshotWithoutPathState::RemoteSnapshotWithoutPathState(std::string folder_name, std::string relpath)
    : std::runtime_error(
          fmt::format("Folder '{}' has no path state recorded for '{}' to add an upload to", folder_name, relpath)),
      folder_name_(std::move(folder_name)),
      relpath_(std::move(relpath)) {}

CedarFolderConfig::CedarFolderConfig(std::string name, std::unique_ptr<Connection> database,
                                     const async::Clock& clock)
    : name_(std::move(name)), database_(std::move(database)), clock_(clock) {}

CedarFolderConfig::~CedarFolderConfig() {
    if (database_.transactions() > 0) {
        log::message("config:state-db:transactions", {{"folder", name_}, {"count", database_.transactions()}});
    }
}

asio::awaitable<void> CedarFolderConfig::make_durable() {
    if (!flush_) {
        flush_ = std::make_unique<GroupFlush>(co_await asio::this_coro::executor, offload_,
                                              database_.path().string() + "-wal");
    }
    co_await flush_->flush();
}

std::shared_ptr<CedarFolderConfig> CedarFolderConfig::initialize(
    std::string name, const SQLite3DatabaseLocation& location, const snapshot::LocalAuthor& author,
    const std::filesystem::path& stash_path, const grid::Capability& collective_dircap,
    const std::optional<grid::Capability>& upload_dircap, const std::filesystem::path& cedar_path,
    std::int64_t poll_interval, std::optional<std::int64_t> scan_interval, const async::Clock& clock) {
    // The database holds the signing key and the write capabilities: it is made owner-only
    // before SQLite opens it, and SQLite gives its journal files the same permissions.
    {
        auto file = fs::open_file(location.location, O_WRONLY | O_CREAT, 0600);
        if (::fchmod(file.get(), 0600) != 0) fs::throw_errno("cannot set permissions", location.location);
    }
    auto connection = open_folder_database(location);
    std::optional<std::string> upload;
    if (upload_dircap) upload = upload_dircap->danger_real_capability_string();
    connection->immediate_transaction([&](Cursor& c) {
        // The key is stored as a byte string (BLOB), as it always has been.
        c.execute(
            "INSERT INTO config (author_name, author_private_key, stash_path, collective_dircap, upload_dircap, "
            "cedar_directory, poll_interval, scan_interval) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            author.name(), Blob{grid::base32_encode_padded_upper(author.signing_key().seed())}, stash_path.string(),
            collective_dircap.danger_real_capability_string(), upload, cedar_path.string(), poll_interval,
            scan_interval);
    });
    return std::make_shared<CedarFolderConfig>(std::move(name), std::move(connection), clock);
}

std::int64_t CedarFolderConfig::now_ns() const { return fs::seconds_to_ns(clock_.now()); }

namespace {

// One column of the config row. `column` is always one of our own column names.
template <class Read>
auto config_value(Cursor& cursor, std::string_view column, Read read) {
    auto statement = cursor.prepare(fmt::format("SELECT {} FROM config", column));
    if (!statement.step()) throw std::runtime_error("The folder database has no config row");
    return read(statement);
}

std::string text_of(Statement& s) { return s.text(0); }

}  // namespace

snapshot::LocalAuthor CedarFolderConfig::author(Cursor& cursor) {
    // Deriving the key pair from the seed is the costly part, and every snapshot rebuilt from
    // the database asks for the author: it is derived once.
    if (author_) return *author_;
    auto statement = cursor.prepare("SELECT author_name, author_private_key FROM config");
    if (!statement.step()) throw std::runtime_error("The folder database has no config row");
    auto seed = grid::base32_decode_padded_upper(statement.text(1));
    if (!seed) throw std::runtime_error("The folder database holds a malformed signing key");
    author_.emplace(statement.text(0), snapshot::SigningKey::from_seed(*seed));
    return *author_;
}

snapshot::LocalAuthor CedarFolderConfig::author() {
    if (!author_) author_ = database_.with_cursor("author", [&](Cursor& c) { return author(c); });
    return *author_;
}

std::filesystem::path CedarFolderConfig::stash_path() {
    if (!stash_path_) {
        stash_path_ =
            database_.with_cursor("stash_path", [&](Cursor& c) { return config_value(c, "stash_path", text_of); });
    }
    return *stash_path_;
}

std::filesystem::path CedarFolderConfig::cedar_path() {
    if (!cedar_path_) {
        cedar_path_ = database_.with_cursor("cedar_path",
                                            [&](Cursor& c) { return config_value(c, "cedar_directory", text_of); });
    }
    return *cedar_path_;
}

grid::Capability CedarFolderConfig::collective_dircap() {
    return database_.with_cursor("collective_dircap", [&](Cursor& c) {
        return grid::Capability::from_string(config_value(c, "collective_dircap", text_of));
    });
}

std::optional<grid::Capability> CedarFolderConfig::upload_dircap() {
    return database_.with_cursor("upload_dircap", [&](Cursor& c) -> std::optional<grid::Capability> {
        auto text = config_value(c, "upload_dircap", [](Statement& s) { return s.optional_text(0); });
        if (!text || text->empty()) return std::nullopt;
        return grid::Capability::from_string(*text);
    });
}

std::int64_t CedarFolderConfig::poll_interval() {
    return database_.with_cursor("poll_interval", [&](Cursor& c) {
        return config_value(c, "poll_interval", [](Statement& s) { return s.int64(0); });
    });
}

std::optional<std::int64_t> CedarFolderConfig::scan_interval() {
    return database_.with_cursor("scan_interval", [&](Cursor& c) {
        return config_value(c, "scan_interval", [](Statement& s) { return s.optional_int64(0); });
    });
}

std::optional<fs::DirectoryIdentity> CedarFolderConfig::root_identity() {
    if (!root_identity_) {
        root_identity_ = database_.with_cursor("root_identity", [&](Cursor& c) -> std::optional<fs::DirectoryIdentity> {
            auto statement = c.prepare("SELECT root_device, root_inode FROM config");
            if (!statement.step()) throw std::runtime_error("The folder database has no config row");
            auto device = statement.optional_int64(0);
            auto inode = statement.optional_int64(1);
            if (!device || !inode) return std::nullopt;
            // Stored as SQLite's signed integers, bit for bit.
            return fs::DirectoryIdentity{static_cast<std::uint64_t>(*device), static_cast<std::uint64_t>(*inode)};
        });
    }
    return *root_identity_;
}

void CedarFolderConfig::set_root_identity(const fs::DirectoryIdentity& identity) {
    database_.with_cursor("set_root_identity", [&](Cursor& c) {
        c.execute("UPDATE config SET root_device = ?, root_inode = ?", static_cast<std::int64_t>(identity.device),
                  static_cast<std::int64_t>(identity.inode));
    });
    root_identity_ = identity;
}

bool CedarFolderConfig::is_admin() { return !collective_dircap().is_readonly_directory(); }

}  // namespace cedar::config
