// One folder's configuration and synchronisation state: `CedarFolderConfig`, around the folder
// database "state.sqlite" in the folder's state directory
// ("folder-{URL-safe base64 of SHA-256 of the name}", owner-only, with the `stash` directory).
//
// The folder database holds six tables: `config` (one row, written at creation; only the
// identity of the folder's directory changes later), the local snapshot store (`local_snapshots`, `local_snapshot_metadata`,
// `local_snapshot_parent`) and the current state of every file (`current_snapshots`,
// `conflicted_files`).
//
// Every operation that touches the database runs in one "BEGIN IMMEDIATE TRANSACTION" of its
// own and is all-or-nothing (LockableDatabase::with_cursor). Operations that other operations
// compose also exist in an inner form taking the open `Cursor&` as first argument; the inner
// form opens nothing. Calling a public form while a transaction is open (from inside another
// operation's body) fails with RecusiveTransaction; after `close()` everything fails with
// ClosedDatabase.
//
// A folder has one CedarFolderConfig object while anything holds it (GlobalConfigDatabase's
// cache hands out the same shared object), so its transactions never overlap. Loop thread only.
#pragma once

#include "async/clock.h"
#include "config/database.h"
#include "config/errors.h"
#include "config/group_flush.h"
#include "config/transaction_batch.h"
#include "fs/directory_identity.h"
#include "fs/path_state.h"
#include "grid/capability.h"
#include "snapshot/author.h"
#include "snapshot/snapshot.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace cedar::config {

const Schema& folder_schema();

// Opens (creating) a folder database and brings it to the folder schema. Also makes sure the
// index on local_snapshots.relpath exists: a stored snapshot is looked up by its relpath at every
// new snapshot of a file, and without the index each lookup reads the whole table. The index
// changes no data and no version, so databases made before it get it at their next open.
std::unique_ptr<Connection> open_folder_database(const SQLite3DatabaseLocation& location);

// The arguments of GlobalConfigDatabase::create_cedar_folder.
struct FolderSettings {
    std::string name;
    std::filesystem::path cedar_path;  // the synchronised directory
    snapshot::LocalAuthor author;
    grid::Capability collective_dircap;
    std::optional<grid::Capability> upload_dircap;  // null for a read-only member
    std::int64_t poll_interval;
    std::optional<std::int64_t> scan_interval;  // null: no periodic scan
};

// Errors of the local snapshot store.
class LocalSnapshotCollision : public std::invalid_argument {
public:
    explicit LocalSnapshotCollision(std::string identifier);
    const std::string& identifier() const { return identifier_; }

private:
    std::string identifier_;
};

class LocalSnapshotMissingParent : public std::invalid_argument {
public:
    explicit LocalSnapshotMissingParent(std::string parent_identifier);
    const std::string& parent_identifier() const { return parent_identifier_; }

private:
    std::string parent_identifier_;
};

// "LocalSnapshot for '{relpath}' should have at least one parent: {ids separated by spaces}"
class LocalSnapshotRequiresParent : public std::invalid_argument {
public:
    LocalSnapshotRequiresParent(std::string snapshot_identifier, std::string relpath,
                                std::vector<std::string> missing_parents);
    const std::string& snapshot_identifier() const { return snapshot_identifier_; }
    const std::string& relpath() const { return relpath_; }
    const std::vector<std::string>& missing_parents() const { return missing_parents_; }

private:
    std::string snapshot_identifier_;
    std::string relpath_;
    std::vector<std::string> missing_parents_;
};

// The stored chain of a relpath does not have exactly one leaf. Reported, never repaired.
class InconsistentLocalSnapshots : public std::runtime_error {
public:
    explicit InconsistentLocalSnapshots(const std::vector<std::string>& candidates);
};

// An upload was to be recorded for a relpath that has no row yet.
class RemoteSnapshotWithoutPathState : public std::runtime_error {
public:
    RemoteSnapshotWithoutPathState(std::string folder_name, std::string relpath);
    const std::string& folder_name() const { return folder_name_; }
    const std::string& relpath() const { return relpath_; }

private:
    std::string folder_name_;
    std::string relpath_;
};

// What store_downloaded_snapshot does with the relpath's conflict rows.
enum class ConflictRows { keep, resolve };

struct Conflict {
    grid::Capability snapshot_cap;
    std::string author_name;

    friend bool operator==(const Conflict&, const Conflict&) = default;
};

struct RemoteSnapshotCaps {
    grid::Capability snapshot_cap;
    std::optional<grid::Capability> content_cap;  // null for a deletion
    grid::Capability metadata_cap;
};

// A remote version about to be written into the folder (see store_pending_placement).
struct PendingPlacement {
    std::string relpath;
    RemoteSnapshotCaps caps;
    // What will stand at the relpath once it is written: a regular file of this size and
    // modification time (its change time null), or nothing for a deletion.
    std::optional<fs::PathState> placed_state;
};

struct CurrentPathState {
    std::string relpath;
    fs::PathState path_state;
    std::int64_t last_updated_ns;
    std::optional<std::int64_t> upload_duration_ns;
};

struct RecentPath {
    std::string relpath;
    std::optional<std::int64_t> mtime_seconds;
    std::int64_t last_updated_seconds;
};

class CedarFolderConfig {
public:
    ~CedarFolderConfig();
    // `clock` dates what the database records (last updates, upload durations): the clock of
    // the global configuration that opens the folder (global_config.h), which the services
    // writing here share, so that an upload's duration is measured on one clock. It must outlive
    // this object.
    CedarFolderConfig(std::string name, std::unique_ptr<Connection> database, const async::Clock& clock);

    // Opens (creating) the database at `location` upgraded with the folder schema, inserts the
    // `config` row in one IMMEDIATE transaction and returns the folder's object.
    static std::shared_ptr<CedarFolderConfig> initialize(
        std::string name, const SQLite3DatabaseLocation& location, const snapshot::LocalAuthor& author,
        const std::filesystem::path& stash_path, const grid::Capability& collective_dircap,
        const std::optional<grid::Capability>& upload_dircap, const std::filesystem::path& cedar_path,
        std::int64_t poll_interval, std::optional<std::int64_t> scan_interval, const async::Clock& clock);

    const std::string& name() const { return name_; }
    LockableDatabase& database() { return database_; }

    // Closes the database; every later operation fails with ClosedDatabase.
    void close() { database_.close(); }

    // Completes once every commit made before the call is durable (config/group_flush.h):
    // concurrent callers share one flush of the write-ahead log.
    asio::awaitable<void> make_durable();
    // Where the folder's flushes run (config/offload.h): on the loop until the folder service
    // starts the worker.
    Offload& offload() { return offload_; }

    // Settings (the `config` row). Each read is its own transaction, but for the author, the
    // stash path and the folder's directory, which are written once with the row and are read
    // once, then kept in memory (they are asked for for every file).
    snapshot::LocalAuthor author();
    snapshot::LocalAuthor author(Cursor& cursor);
    std::filesystem::path stash_path();
    std::filesystem::path cedar_path();
    grid::Capability collective_dircap();
    std::optional<grid::Capability> upload_dircap();  // null when the column is null or empty
    std::int64_t poll_interval();
    std::optional<std::int64_t> scan_interval();
    // True unless the collective capability is a read-only directory capability.
    bool is_admin();
    // The folder's directory as device and inode: null when not recorded (folders made before
    // it was kept). Read once, then kept in memory.
    std::optional<fs::DirectoryIdentity> root_identity();
    void set_root_identity(const fs::DirectoryIdentity& identity);

    // Local snapshot store (local_snapshots.cpp).

    // Stores a new snapshot (its local parents must be stored, and include the current leaf
    // when the relpath has snapshots) and records `path_state` as the file's current path state.
    // A deferred commit (config/database.h): whoever acknowledges the snapshot calls
    // `make_durable` first. Its stash file must be durable before the call; content kept in
    // the database (`content_in_database`, its bytes in memory) is written with the row.
    void store_local_snapshot(const snapshot::LocalSnapshot& snapshot, const std::optional<fs::PathState>& path_state);
    void store_local_snapshot(Cursor& cursor, const snapshot::LocalSnapshot& snapshot,
                              const std::optional<fs::PathState>& path_state);
    // store_local_snapshot for the snapshot that resolves the relpath's conflict (its parents
    // name every conflicting version), deleting the conflict rows in the same transaction: the
    // conflict ends exactly when its resolution is stored.
    void store_resolution_snapshot(const snapshot::LocalSnapshot& snapshot,
                                   const std::optional<fs::PathState>& path_state);
    // One snapshot of a batch for store_local_snapshots.
    struct LocalSnapshotToStore {
        const snapshot::LocalSnapshot& snapshot;
        const std::optional<fs::PathState>& path_state;
        bool resolves = false;  // stored as store_resolution_snapshot does
    };
    // Stores each as store_local_snapshot (or store_resolution_snapshot) would, all in one
    // transaction, each in a savepoint of its own: for each, null or why it alone stored
    // nothing. Committed durably when one of them resolves a conflict, else deferred.
    std::vector<std::exception_ptr> store_local_snapshots(const std::vector<LocalSnapshotToStore>& batch);
    // What a new snapshot of each relpath descends from: the youngest stored snapshot (with its
    // chain), else the capability of the relpath's current remote snapshot, else nothing; or
    // why that relpath's could not be read. One transaction for them all.
    struct SnapshotBase {
        std::shared_ptr<snapshot::LocalSnapshot> local;
        std::optional<std::string> remote;  // capability text
        std::exception_ptr error;
    };
    std::vector<SnapshotBase> find_snapshot_bases(const std::vector<std::string>& relpaths);
    // The newest stored snapshot of the relpath with its local parents filled in, as the live
    // registered objects. Throws NotFound(relpath) when there is none; find_ returns null then.
    std::shared_ptr<snapshot::LocalSnapshot> get_local_snapshot(const std::string& relpath);
    std::shared_ptr<snapshot::LocalSnapshot> get_local_snapshot(Cursor& cursor, const std::string& relpath);
    std::shared_ptr<snapshot::LocalSnapshot> find_local_snapshot(const std::string& relpath);
    std::shared_ptr<snapshot::LocalSnapshot> find_local_snapshot(Cursor& cursor, const std::string& relpath);
    std::set<std::string> get_all_localsnapshot_paths();
    // Whether the relpath has a stored snapshot, in one query that reads no snapshot.
    bool has_local_snapshot(const std::string& relpath);
    // Whether the snapshot is stored (its row read alone, no chain rebuilt).
    bool is_local_snapshot_stored(const snapshot::LocalSnapshot& local_snapshot);
    // The content of a stored snapshot kept in the database (`content_in_database`). NotFound
    // when the snapshot is no longer stored.
    std::string read_local_snapshot_content(const snapshot::LocalSnapshot& local_snapshot);
    // Removes the uploaded `local_snapshot` (the oldest of its chain) and makes its child, in
    // the database and in memory, name `remote_snapshot` as a remote parent instead. A deferred
    // commit: its stash file may be removed only after `make_durable`.
    void delete_local_snapshot(const snapshot::LocalSnapshot& local_snapshot,
                               const snapshot::RemoteSnapshot& remote_snapshot);
    // delete_local_snapshot for each of `published` (a chain's snapshots, oldest first, all
    // published as `remote_snapshot` or its ancestors), in the transaction shared with the
    // other writes asked for on this turn (config/transaction_batch.h): the links answered
    // together remove their snapshots together. One no longer stored (removed by an earlier
    // attempt) is passed over. Deferred, as delete_local_snapshot.
    asio::awaitable<void> delete_local_snapshots_in_batch(
        std::vector<std::shared_ptr<snapshot::LocalSnapshot>> published, snapshot::RemoteSnapshot remote_snapshot);
    void delete_all_local_snapshots_for(const std::string& relpath);
    // Removes a stored in-place snapshot whose file no longer holds its content (a version that
    // was never published): its child, if any, takes its parents in its place, in the database
    // and in memory. NotFound when it is not stored.
    void drop_local_snapshot(const snapshot::LocalSnapshot& local_snapshot);

    // Current snapshots and conflicts (current_snapshots.cpp).

    void store_currentsnapshot_state(const std::string& relpath, const std::optional<fs::PathState>& path_state,
                                     Durability durability = Durability::full);
    void store_currentsnapshot_state(Cursor& cursor, const std::string& relpath,
                                     const std::optional<fs::PathState>& path_state);
    // Deferred commits (config/database.h): lost at a power cut, the upload is redone from the
    // stored local snapshot, to the same capabilities. Throws RemoteSnapshotWithoutPathState
    // when the relpath has no row.
    void store_uploaded_snapshot(const std::string& relpath, const snapshot::RemoteSnapshot& remote_snapshot,
                                 double upload_started_at);
    // store_uploaded_snapshot in the transaction shared with the other writes asked for on this
    // turn (config/transaction_batch.h): the uploads answered together record together.
    asio::awaitable<void> store_uploaded_snapshot_in_batch(const std::string& relpath,
                                                           const snapshot::RemoteSnapshot& remote_snapshot,
                                                           double upload_started_at);
    // Also forgets the relpath's pending placement, in the same transaction. A deferred
    // commit: the pending placement, recorded durably before the folder changed, settles a
    // download whose record a power cut lost.
    // With ConflictRows::resolve it also deletes the relpath's conflict rows (a download that
    // descends from every conflicting version ends the conflict), committed durably.
    void store_downloaded_snapshot(const std::string& relpath, const snapshot::RemoteSnapshot& remote_snapshot,
                                   const std::optional<fs::PathState>& path_state,
                                   ConflictRows conflicts = ConflictRows::keep);

    // store_downloaded_snapshot (keeping the conflict rows) and store_currentsnapshot_state in
    // the transaction they share with the other writes asked for on this turn
    // (config/transaction_batch.h): deferred commits, made durable as the forms above. The
    // arguments are copied: a caller that is cancelled while waiting leaves its write to be
    // made all the same.
    // store_pending_placement_durably completes once the record is durable: the records asked
    // for while a flush runs share the next transaction and the next flush.
    asio::awaitable<void> store_pending_placement_durably(const std::string& relpath,
                                                          const snapshot::RemoteSnapshot& remote_snapshot,
                                                          const std::optional<fs::PathState>& placed_state);
    asio::awaitable<void> store_downloaded_snapshot_in_batch(const std::string& relpath,
                                                             const snapshot::RemoteSnapshot& remote_snapshot,
                                                             const std::optional<fs::PathState>& path_state);
    asio::awaitable<void> store_currentsnapshot_state_in_batch(const std::string& relpath,
                                                               const std::optional<fs::PathState>& path_state);

    // Pending placements: the file state machine records a download it is about to write into
    // the folder (replacing an earlier record of the relpath) before it changes the folder, and
    // store_downloaded_snapshot or add_conflict forgets it. A record found at start thus means
    // the process stopped in between, with the folder changed or not; the start settles it
    // (engine/crash_leftovers.h) before anything scans.
    // A deferred record must be made durable (make_durable) before the folder changes.
    void store_pending_placement(const std::string& relpath, const snapshot::RemoteSnapshot& remote_snapshot,
                                 const std::optional<fs::PathState>& placed_state,
                                 Durability durability = Durability::full);
    void store_pending_placement(const PendingPlacement& placement, Durability durability = Durability::full);
    std::vector<PendingPlacement> get_pending_placements();
    // Records the placement as the download it was (its caps and `path_state`, as
    // store_downloaded_snapshot does) and forgets it, in one transaction.
    void complete_pending_placement(const PendingPlacement& placement, const std::optional<fs::PathState>& path_state);
    void forget_pending_placement(const std::string& relpath);

    std::set<std::string> get_all_snapshot_paths();
    std::vector<std::pair<std::string, std::optional<grid::Capability>>> get_all_snapshot_paths_and_caps();
    // Throw NotFound(relpath) when there is no row or no remote snapshot recorded; the find_
    // variants return nothing then.
    grid::Capability get_remotesnapshot(const std::string& relpath);
    RemoteSnapshotCaps get_remotesnapshot_caps(const std::string& relpath);
    std::optional<grid::Capability> find_remotesnapshot(const std::string& relpath);
    std::optional<RemoteSnapshotCaps> find_remotesnapshot_caps(const std::string& relpath);
    // find_remotesnapshot of each of `relpaths`, in order, read together (a poll's entries).
    std::vector<std::optional<grid::Capability>> find_remotesnapshots(const std::vector<std::string>& relpaths);
    // Throws NotFound(relpath) only when there is no row; find_ returns nothing then.
    fs::PathState get_currentsnapshot_pathstate(const std::string& relpath);
    std::optional<fs::PathState> find_currentsnapshot_pathstate(const std::string& relpath);
    // Every row in one query, newest `last_updated_ns` first (for a whole-folder scan).
    std::vector<CurrentPathState> get_all_current_snapshot_pathstates();
    // The rows of `relpath` itself and of every relpath below it ("relpath/..."), in one query.
    std::vector<CurrentPathState> get_current_snapshot_pathstates_at(const std::string& relpath);
    std::vector<RecentPath> get_recent_remotesnapshot_paths(std::int64_t n);
    std::vector<std::uint64_t> get_grove_object_sizes();
    // The relpaths whose current remote snapshot is a deletion, with it, most recently
    // recorded first: `limit` of them after skipping `offset`.
    std::vector<std::pair<std::string, grid::Capability>> get_deleted_paths(std::int64_t limit, std::int64_t offset);

    std::map<std::string, std::vector<Conflict>> list_conflicts();
    std::vector<Conflict> list_conflicts_for(const std::string& relpath);
    // A second conflict of the same relpath and author replaces the first one's snapshot.
    // Forgets the relpath's pending placement in the same transaction: the conflict, not the
    // download, is what the folder now records for it.
    void add_conflict(const snapshot::RemoteSnapshot& remote_snapshot);
    void resolve_conflict(const std::string& relpath);
    // Whether `path` (inside the synchronised directory) names a conflict file. Throws
    // std::invalid_argument for a path outside the directory.
    bool is_conflict_marker(const std::filesystem::path& path);

private:
    std::int64_t now_ns() const;
    asio::awaitable<void> in_batch(std::string_view operation, TransactionBatch::Body body);
    void store_pending_placement(Cursor& cursor, const PendingPlacement& placement);
    void store_downloaded_caps(Cursor& cursor, const std::string& relpath, const RemoteSnapshotCaps& caps,
                               const std::optional<fs::PathState>& path_state);
    void store_uploaded_caps(Cursor& cursor, const std::string& relpath, const RemoteSnapshotCaps& caps,
                             double upload_started_at);
    // delete_local_snapshot's database part: the identifier of the target's stored child, if any.
    std::optional<std::string> delete_local_snapshot(Cursor& cursor, const snapshot::LocalSnapshot& local_snapshot,
                                                     const grid::Capability& remote_cap);
    // Its change to the live child, once committed.
    static void rewire_live_child(const std::string& child_id, const snapshot::LocalSnapshot& local_snapshot,
                                  const grid::Capability& remote_cap);

    std::string name_;
    LockableDatabase database_;
    const async::Clock& clock_;
    // Kept once read: the config row's author, stash path and folder directory never change.
    std::optional<std::filesystem::path> cedar_path_;
    std::optional<std::filesystem::path> stash_path_;
    std::optional<snapshot::LocalAuthor> author_;
    std::optional<std::optional<fs::DirectoryIdentity>> root_identity_;  // once read
    // Known to have no conflict rows. Only add_conflict adds one, and this object is the only
    // writer of the database while it is open; a removal leaves it false until a query
    // finds the table empty.
    bool no_conflicts_ = false;
    std::unique_ptr<GroupFlush> flush_;  // made at the first make_durable
    std::unique_ptr<TransactionBatch> batch_;  // made at the first write in a batch
    std::unique_ptr<TransactionBatch> durable_batch_;  // the same, each commit made durable
    // After flush_: its worker is joined before the flush's task group goes.
    Offload offload_;
};

}  // namespace cedar::config
