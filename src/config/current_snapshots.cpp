// The current state of every file of a folder (`current_snapshots`) and the conflicts recorded
// for them (`conflicted_files`).

#include "config/folder_config.h"
#include "log/log.h"

namespace cedar::config {

namespace {

// Records, per relpath, the local path state and the capabilities of the remote snapshot in
// current_snapshots, the conflicting versions in conflicted_files, and placements not yet recorded
// as downloads in pending_placements. Writers that take a Cursor do the SQL; the others wrap them
// in a transaction of their own or queue them in a shared batch, so both routes write the same
// rows. A path state has to be stored before an upload can be recorded, while a download creates
// its row if needed. Recording a download also ends its pending placement.
constexpr std::string_view update_action = "config:state-db:update-snapshot-entry";

// An absent capability is stored as NULL; a content capability is absent for a deletion. The text
// is the real capability, which from_string has to read back, so it belongs in the database and
// not in the fields of the logged actions, which carry the relpath.
std::optional<std::string> capability_text(const std::optional<grid::Capability>& capability) {
    if (!capability) return std::nullopt;
    return capability->danger_real_capability_string();
}

// The reverse of capability_text: NULL becomes nullopt without being parsed.
std::optional<grid::Capability> capability_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return grid::Capability::from_string(*text);
}

// An absent state is written as an empty PathState, which lets the statements bind the same
// columns whether or not there is a file to describe.
fs::PathState path_state_of(const std::optional<fs::PathState>& state) { return state.value_or(fs::PathState{}); }

// To be called with the cursor that then inserts or updates, so that the answer still holds when
// the row is written. Parameters are numbered from 1 here, and the columns of a result from 0.
bool row_exists(Cursor& cursor, const std::string& relpath) {
    auto s = cursor.prepare("SELECT 1 FROM current_snapshots WHERE relpath=?");
    s.bind(1, relpath);
    return s.step();
}

}  // namespace

// Runs the overload below in a transaction of its own, at the durability the caller picks; the
// batched variant uses the same overload.
void CedarFolderConfig::store_currentsnapshot_state(const std::string& relpath,
                                                    const std::optional<fs::PathState>& path_state,
                                                    Durability durability) {
    database_.with_cursor(
        "store_currentsnapshot_state", [&](Cursor& c) { store_currentsnapshot_state(c, relpath, path_state); },
        durability);
}

void CedarFolderConfig::store_currentsnapshot_state(Cursor& cursor, const std::string& relpath,
                                                    const std::optional<fs::PathState>& path_state) {
    log::Action action(std::string(update_action), {{"relpath", relpath}});
    auto state = path_state_of(path_state);
    auto now = now_ns();
    // A new row has no capabilities yet: it stands for a file seen locally that has no remote
    // snapshot, and find_remotesnapshot answers nullopt for it.
    if (!row_exists(cursor, relpath)) {
        cursor.execute(
            "INSERT INTO current_snapshots (relpath, mtime_ns, ctime_ns, size, last_updated_ns) "
            "VALUES (?, ?, ?, ?, ?)",
            relpath, state.mtime_ns, state.ctime_ns, state.size, now);
        action.add_success_fields({{"insert_or_update", "insert"}});
    } else {
        // Leaves the capabilities and the upload duration alone, so a change of the local file
        // does not lose the snapshot that was last recorded for it.
        cursor.execute(
            "UPDATE current_snapshots SET mtime_ns=?, ctime_ns=?, size=?, last_updated_ns=? WHERE relpath=?",
            state.mtime_ns, state.ctime_ns, state.size, now, relpath);
        action.add_success_fields({{"insert_or_update", "update"}});
    }
}

// The row must already exist, created by store_currentsnapshot_state or by a download. The path
// state in it is not touched, since an upload does not change the local file.
void CedarFolderConfig::store_uploaded_snapshot(const std::string& relpath,
                                                const snapshot::RemoteSnapshot& remote_snapshot,
                                                double upload_started_at) {
    log::Action action(std::string(update_action), {{"relpath", relpath}});
    database_.with_cursor("store_uploaded_snapshot", [&](Cursor& c) {
        store_uploaded_caps(c, relpath,
                            RemoteSnapshotCaps{remote_snapshot.capability, remote_snapshot.content_cap,
                                               remote_snapshot.metadata_cap},
                            upload_started_at);
    }, Durability::deferred);
    // Reached only when the transaction has returned; a missing row throws first and the action
    // gets no success fields.
    action.add_success_fields({{"insert_or_update", "update"}});
}

// Does not log an action itself, unlike store_downloaded_caps, so both callers open one around it.
void CedarFolderConfig::store_uploaded_caps(Cursor& c, const std::string& relpath, const RemoteSnapshotCaps& caps,
                                            double upload_started_at) {
    auto now = now_ns();
    // The start is in seconds and must come from the same clock as now_ns. A start at 100.0 and an
    // end at 102.5 seconds give 102500000000 - 100000000000 = 2500000000 ns.
    auto duration = now - fs::seconds_to_ns(upload_started_at);
    c.execute(
        "UPDATE current_snapshots SET snapshot_cap=?, content_cap=?, metadata_cap=?, last_updated_ns=?, "
        "upload_duration_ns=? WHERE relpath=?",
        caps.snapshot_cap.danger_real_capability_string(), capability_text(caps.content_cap),
        caps.metadata_cap.danger_real_capability_string(), now, duration, relpath);
    // Without a row for relpath the UPDATE matches nothing and reports no error, so the count of
    // changed rows is what reveals it. Throwing inside the transaction keeps an upload from being
    // taken as recorded.
    if (c.changes() != 1) throw RemoteSnapshotWithoutPathState(name_, relpath);
}

// With ConflictRows::resolve the conflict rows go in the same transaction as the new version is
// recorded, so a failure can't leave one done without the other.
void CedarFolderConfig::store_downloaded_snapshot(const std::string& relpath,
                                                  const snapshot::RemoteSnapshot& remote_snapshot,
                                                  const std::optional<fs::PathState>& path_state,
                                                  ConflictRows conflicts) {
    database_.with_cursor("store_downloaded_snapshot", [&](Cursor& c) {
        store_downloaded_caps(
            c, relpath,
            RemoteSnapshotCaps{remote_snapshot.capability, remote_snapshot.content_cap, remote_snapshot.metadata_cap},
            path_state);
        if (conflicts == ConflictRows::resolve) {
            log::Action action("config:state-db:resolve-conflict", {{"relpath", relpath}});
            c.execute("DELETE FROM conflicted_files WHERE relpath=?", relpath);
        }
    // The end of a conflict is committed durably: a power cut must not bring it back.
    }, conflicts == ConflictRows::resolve ? Durability::full : Durability::deferred);
}

// Shared by the direct, the batched and the completing variant. It inserts or updates, since a
// downloaded file may be new to this device, and logs its own action.
void CedarFolderConfig::store_downloaded_caps(Cursor& c, const std::string& relpath, const RemoteSnapshotCaps& caps,
                                              const std::optional<fs::PathState>& path_state) {
    log::Action action(std::string(update_action), {{"relpath", relpath}});
    auto state = path_state_of(path_state);
    auto now = now_ns();
    auto snapshot_cap = caps.snapshot_cap.danger_real_capability_string();
    auto content_cap = capability_text(caps.content_cap);
    auto metadata_cap = caps.metadata_cap.danger_real_capability_string();
    if (!row_exists(c, relpath)) {
        c.execute(
            "INSERT INTO current_snapshots (relpath, snapshot_cap, content_cap, metadata_cap, mtime_ns, "
            "ctime_ns, size, last_updated_ns, upload_duration_ns) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL)",
            relpath, snapshot_cap, content_cap, metadata_cap, state.mtime_ns, state.ctime_ns, state.size, now);
        action.add_success_fields({{"insert_or_update", "insert"}});
    } else {
        // The upload duration becomes NULL because the snapshot now in the row came from a
        // download; keeping the old number would attach it to the wrong version.
        c.execute(
            "UPDATE current_snapshots SET snapshot_cap=?, content_cap=?, metadata_cap=?, mtime_ns=?, "
            "ctime_ns=?, size=?, last_updated_ns=?, upload_duration_ns=NULL WHERE relpath=?",
            snapshot_cap, content_cap, metadata_cap, state.mtime_ns, state.ctime_ns, state.size, now, relpath);
        action.add_success_fields({{"insert_or_update", "update"}});
    }
    // Uses the same cursor as the row above, so the placement disappears together with the
    // recording that replaces it. Where none was pending, this deletes nothing.
    c.execute("DELETE FROM pending_placements WHERE relpath=?", relpath);
}

// Picks the three capabilities out of the snapshot; the rest of it is not stored.
void CedarFolderConfig::store_pending_placement(const std::string& relpath,
                                                const snapshot::RemoteSnapshot& remote_snapshot,
                                                const std::optional<fs::PathState>& placed_state,
                                                Durability durability) {
    store_pending_placement(
        PendingPlacement{
            relpath,
            RemoteSnapshotCaps{remote_snapshot.capability, remote_snapshot.content_cap, remote_snapshot.metadata_cap},
            placed_state},
        durability);
}

void CedarFolderConfig::store_pending_placement(const PendingPlacement& placement, Durability durability) {
    database_.with_cursor(
        "store_pending_placement", [&](Cursor& c) { store_pending_placement(c, placement); }, durability);
}

// OR REPLACE makes a later placement of a relpath take over from the earlier one. The ctime is not
// stored, so a placement read back has none.
void CedarFolderConfig::store_pending_placement(Cursor& c, const PendingPlacement& placement) {
    auto state = path_state_of(placement.placed_state);
    c.execute(
        "INSERT OR REPLACE INTO pending_placements (relpath, snapshot_cap, content_cap, metadata_cap, mtime_ns, "
        "size) VALUES (?, ?, ?, ?, ?, ?)",
        placement.relpath, placement.caps.snapshot_cap.danger_real_capability_string(),
        capability_text(placement.caps.content_cap), placement.caps.metadata_cap.danger_real_capability_string(),
        state.mtime_ns, state.size);
}

// The batch is made on first use because it needs an executor, which is at hand only inside a
// coroutine; later calls share it. Awaiting this_coro::executor does not suspend, so no other
// coroutine of the same thread gets between the check and the assignment.
asio::awaitable<void> CedarFolderConfig::in_batch(std::string_view operation, TransactionBatch::Body body) {
    if (!batch_) batch_ = std::make_unique<TransactionBatch>(co_await asio::this_coro::executor, database_);
    // The body may run after other work of the batch, so the callers let it own copies of its
    // arguments.
    co_await batch_->run(operation, std::move(body));
}

// Uses a batch separate from batch_, so that only these placements go through the one that is
// given make_durable, and the ordinary batched writes do not.
asio::awaitable<void> CedarFolderConfig::store_pending_placement_durably(
    const std::string& relpath, const snapshot::RemoteSnapshot& remote_snapshot,
    const std::optional<fs::PathState>& placed_state) {
    PendingPlacement placement{
        relpath,
        RemoteSnapshotCaps{remote_snapshot.capability, remote_snapshot.content_cap, remote_snapshot.metadata_cap},
        placed_state};
    // Named, not temporaries of the co_await expression: g++ 12 may destroy those twice.
    TransactionBatch::Body body = [this, placement = std::move(placement)](Cursor& c) {
        // The body holds this as well as the placement, so the configuration object must outlive
        // the batch's run.
        store_pending_placement(c, placement);
    };
    if (!durable_batch_) {
        durable_batch_ = std::make_unique<TransactionBatch>(co_await asio::this_coro::executor, database_,
                                                            [this] { return make_durable(); });
    }
    co_await durable_batch_->run("store_pending_placement", std::move(body));
}

// Leaves conflict rows alone; a download that ends a conflict goes through
// store_downloaded_snapshot with ConflictRows::resolve.
asio::awaitable<void> CedarFolderConfig::store_downloaded_snapshot_in_batch(
    const std::string& relpath, const snapshot::RemoteSnapshot& remote_snapshot,
    const std::optional<fs::PathState>& path_state) {
    // Copies only the capabilities and not the whole snapshot, as nothing else of it is written.
    TransactionBatch::Body body = [this, relpath,
                                   caps = RemoteSnapshotCaps{remote_snapshot.capability, remote_snapshot.content_cap,
                                                             remote_snapshot.metadata_cap},
                                   path_state](Cursor& c) { store_downloaded_caps(c, relpath, caps, path_state); };
    co_await in_batch("store_downloaded_snapshot", std::move(body));
}

// The row this writes is the one that store_uploaded_snapshot_in_batch later needs to find.
asio::awaitable<void> CedarFolderConfig::store_currentsnapshot_state_in_batch(
    const std::string& relpath, const std::optional<fs::PathState>& path_state) {
    TransactionBatch::Body body = [this, relpath, path_state](Cursor& c) {
        store_currentsnapshot_state(c, relpath, path_state);
    };
    co_await in_batch("store_currentsnapshot_state", std::move(body));
}

asio::awaitable<void> CedarFolderConfig::store_uploaded_snapshot_in_batch(
    const std::string& relpath, const snapshot::RemoteSnapshot& remote_snapshot, double upload_started_at) {
    TransactionBatch::Body body = [this, relpath,
                                   caps = RemoteSnapshotCaps{remote_snapshot.capability, remote_snapshot.content_cap,
                                                             remote_snapshot.metadata_cap},
                                   upload_started_at](Cursor& c) {
        // Opened inside the body, so the action covers this one update and not the wait for the
        // batch. An exception for a missing row skips its success fields.
        log::Action action(std::string(update_action), {{"relpath", relpath}});
        store_uploaded_caps(c, relpath, caps, upload_started_at);
        action.add_success_fields({{"insert_or_update", "update"}});
    };
    co_await in_batch("store_uploaded_snapshot", std::move(body));
}

// Returned in order of relpath, each with what complete_pending_placement needs to record the
// download.
std::vector<PendingPlacement> CedarFolderConfig::get_pending_placements() {
    return database_.with_cursor("get_pending_placements", [&](Cursor& c) {
        std::vector<PendingPlacement> rows;
        auto s = c.prepare(
            "SELECT relpath, snapshot_cap, content_cap, metadata_cap, mtime_ns, size FROM pending_placements "
            "ORDER BY relpath");
        while (s.step()) {
            std::optional<fs::PathState> placed;
            // A placement stored without a state has NULL in both columns and comes back without
            // one. A single value is enough to make a state.
            if (!s.is_null(4) || !s.is_null(5)) {
                // PathState takes size, mtime and ctime in that order, while the query returns
                // mtime as column 4 and size as column 5, hence the swapped indices.
                placed = fs::PathState{s.optional_int64(5), s.optional_int64(4), std::nullopt};
            }
            // The content capability alone may be NULL, for a placement that is a deletion; the
            // other two are written with every placement.
            rows.push_back(PendingPlacement{s.text(0),
                                            RemoteSnapshotCaps{grid::Capability::from_string(s.text(1)),
                                                               capability_of(s.optional_text(2)),
                                                               grid::Capability::from_string(s.text(3))},
                                            placed});
        }
        return rows;
    });
}

// Records the path state the caller passes, not the one kept in the placement, and removes the
// pending row through store_downloaded_caps.
void CedarFolderConfig::complete_pending_placement(const PendingPlacement& placement,
                                                   const std::optional<fs::PathState>& path_state) {
    database_.with_cursor("complete_pending_placement",
                          [&](Cursor& c) { store_downloaded_caps(c, placement.relpath, placement.caps, path_state); });
}

// Drops the placement without recording a download: current_snapshots stays as it is. A relpath
// with nothing pending is no error.
void CedarFolderConfig::forget_pending_placement(const std::string& relpath) {
    database_.with_cursor("forget_pending_placement",
                          [&](Cursor& c) { c.execute("DELETE FROM pending_placements WHERE relpath=?", relpath); });
}

// Includes files that have no remote snapshot yet, and files recorded as deleted.
std::set<std::string> CedarFolderConfig::get_all_snapshot_paths() {
    return database_.with_cursor("get_all_snapshot_paths", [&](Cursor& c) {
        std::set<std::string> paths;
        auto s = c.prepare("SELECT relpath FROM current_snapshots");
        while (s.step()) paths.insert(s.text(0));
        return paths;
    });
}

// A file without a remote snapshot is listed with nullopt, so a caller can tell it from a relpath
// that has no row.
std::vector<std::pair<std::string, std::optional<grid::Capability>>>
CedarFolderConfig::get_all_snapshot_paths_and_caps() {
    return database_.read("get_all_snapshot_paths_and_caps", [&](Cursor& c) {
        std::vector<std::pair<std::string, std::optional<grid::Capability>>> rows;
        auto s = c.prepare("SELECT relpath, snapshot_cap FROM current_snapshots");
        while (s.step()) rows.emplace_back(s.text(0), capability_of(s.optional_text(1)));
        return rows;
    });
}

// Gives nullopt both for an unknown relpath and for a row whose file has no remote snapshot yet;
// find_currentsnapshot_pathstate tells the two apart.
std::optional<grid::Capability> CedarFolderConfig::find_remotesnapshot(const std::string& relpath) {
    return database_.read("get_remotesnapshot", [&](Cursor& c) -> std::optional<grid::Capability> {
        auto s = c.prepare("SELECT snapshot_cap FROM current_snapshots WHERE relpath=?");
        s.bind(1, relpath);
        if (!s.step() || s.is_null(0)) return std::nullopt;
        return grid::Capability::from_string(s.text(0));
    });
}

// The result has one entry per requested relpath, in the same order, so found[i] belongs to
// relpaths[i]. For {"a", "b", "a"} with "b" unknown it holds a capability, nullopt and the first
// capability again.
std::vector<std::optional<grid::Capability>> CedarFolderConfig::find_remotesnapshots(
    const std::vector<std::string>& relpaths) {
    return database_.read_together("get_remotesnapshots", [&](Cursor& c) {
        std::vector<std::optional<grid::Capability>> found;
        found.reserve(relpaths.size());
        for (const auto& relpath : relpaths) {
            auto s = c.prepare("SELECT snapshot_cap FROM current_snapshots WHERE relpath=?");
            s.bind(1, relpath);
            if (s.step() && !s.is_null(0)) {
                found.emplace_back(grid::Capability::from_string(s.text(0)));
            } else {
                // An empty entry must be added for a miss; skipping it would shift the later
                // answers to the wrong relpaths.
                found.emplace_back();
            }
        }
        return found;
    });
}

// For callers to whom a missing snapshot is an error. NotFound is also thrown when the row exists
// but has no snapshot capability.
grid::Capability CedarFolderConfig::get_remotesnapshot(const std::string& relpath) {
    auto found = find_remotesnapshot(relpath);
    if (!found) throw NotFound(relpath);
    return std::move(*found);
}

std::optional<RemoteSnapshotCaps> CedarFolderConfig::find_remotesnapshot_caps(const std::string& relpath) {
    return database_.read("get_remotesnapshot_caps", [&](Cursor& c) -> std::optional<RemoteSnapshotCaps> {
        auto s = c.prepare("SELECT snapshot_cap, content_cap, metadata_cap FROM current_snapshots WHERE relpath=?");
        s.bind(1, relpath);
        // Checking the snapshot capability is enough: uploads and downloads write it together with
        // the metadata capability, so column 2 is set whenever column 0 is. A writer that set only
        // one of them would break the unchecked read below.
        if (!s.step() || s.is_null(0)) return std::nullopt;
        return RemoteSnapshotCaps{grid::Capability::from_string(s.text(0)), capability_of(s.optional_text(1)),
                                  grid::Capability::from_string(s.text(2))};
    });
}

RemoteSnapshotCaps CedarFolderConfig::get_remotesnapshot_caps(const std::string& relpath) {
    auto found = find_remotesnapshot_caps(relpath);
    if (!found) throw NotFound(relpath);
    return std::move(*found);
}

// Looks at the row only, not at its capabilities, so a file that was never uploaded has an answer
// here. A row with all three columns NULL gives a state with empty fields, not nullopt.
std::optional<fs::PathState> CedarFolderConfig::find_currentsnapshot_pathstate(const std::string& relpath) {
    return database_.read("get_currentsnapshot_pathstate", [&](Cursor& c) -> std::optional<fs::PathState> {
        auto s = c.prepare("SELECT size, mtime_ns, ctime_ns FROM current_snapshots WHERE relpath=?");
        s.bind(1, relpath);
        if (!s.step()) return std::nullopt;
        return fs::PathState{s.optional_int64(0), s.optional_int64(1), s.optional_int64(2)};
    });
}

// Throws NotFound only when there is no row at all; a deleted file's state is returned with
// whatever fields are empty.
fs::PathState CedarFolderConfig::get_currentsnapshot_pathstate(const std::string& relpath) {
    auto found = find_currentsnapshot_pathstate(relpath);
    if (!found) throw NotFound(relpath);
    return *found;
}

// Most recently updated first. The order among rows with the same last_updated_ns is not fixed.
std::vector<CurrentPathState> CedarFolderConfig::get_all_current_snapshot_pathstates() {
    return database_.with_cursor("get_all_current_snapshot_pathstates", [&](Cursor& c) {
        std::vector<CurrentPathState> rows;
        // A large folder has a row per file: growing the vector step by step would copy it
        // repeatedly.
        auto count = c.prepare("SELECT COUNT(*) FROM current_snapshots");
        // COUNT(*) yields one row even for an empty table, so the result of step needs no check.
        count.step();
        rows.reserve(static_cast<std::size_t>(count.int64(0)));
        auto s = c.prepare(
            "SELECT relpath, size, mtime_ns, ctime_ns, last_updated_ns, upload_duration_ns "
            "FROM current_snapshots ORDER BY last_updated_ns DESC");
        while (s.step()) {
            rows.push_back(CurrentPathState{
                s.text(0), fs::PathState{s.optional_int64(1), s.optional_int64(2), s.optional_int64(3)}, s.int64(4),
                s.optional_int64(5)});
        }
        return rows;
    });
}

// Answers for relpath as a file and as a directory at once: its own row, if there is one, and the
// rows of everything below it, in no fixed order.
std::vector<CurrentPathState> CedarFolderConfig::get_current_snapshot_pathstates_at(const std::string& relpath) {
    return database_.with_cursor("get_current_snapshot_pathstates_at", [&](Cursor& c) {
        std::vector<CurrentPathState> rows;
        // "/" + 1 is "0": the range holds exactly the relpaths that begin with "relpath/".
        auto s = c.prepare(
            "SELECT relpath, size, mtime_ns, ctime_ns, last_updated_ns, upload_duration_ns "
            "FROM current_snapshots WHERE relpath = ? OR (relpath >= ? AND relpath < ?)");
        s.bind(1, relpath);
        // For "docs" the bounds are "docs/" and "docs0": "docs/a.txt" lies between them, while
        // "docs.txt" and "docs-old" sort before the first. Unlike with a LIKE pattern, "%" and "_"
        // in a name need no escaping.
        s.bind(2, relpath + "/");
        s.bind(3, relpath + "0");
        while (s.step()) {
            rows.push_back(CurrentPathState{
                s.text(0), fs::PathState{s.optional_int64(1), s.optional_int64(2), s.optional_int64(3)}, s.int64(4),
                s.optional_int64(5)});
        }
        return rows;
    });
}

// At most n rows, newest update first. SQLite takes a negative LIMIT as no limit, and 0 gives an
// empty list.
std::vector<RecentPath> CedarFolderConfig::get_recent_remotesnapshot_paths(std::int64_t n) {
    return database_.with_cursor("get_recent_remotesnapshot_paths", [&](Cursor& c) {
        std::vector<RecentPath> rows;
        auto s = c.prepare(
            "SELECT relpath, mtime_ns, last_updated_ns FROM current_snapshots "
            "ORDER BY last_updated_ns DESC LIMIT ?");
        s.bind(1, n);
        while (s.step()) {
            // The modification time may be NULL, as for a deletion, and so stays optional. The
            // update time is written by every insert and update of this table here, which is why
            // it is dereferenced at once.
            rows.push_back(RecentPath{s.text(0), fs::ns_to_seconds(s.optional_int64(1)),
                                      *fs::ns_to_seconds(s.int64(2))});
        }
        return rows;
    });
}

// One size per stored object: three for a file with content and two for a deletion, so one of each
// gives five entries. Files without a remote snapshot contribute nothing.
std::vector<std::uint64_t> CedarFolderConfig::get_grove_object_sizes() {
    return database_.with_cursor("get_grove_object_sizes", [&](Cursor& c) {
        std::vector<std::uint64_t> sizes;
        auto s = c.prepare(
            "SELECT snapshot_cap, content_cap, metadata_cap FROM current_snapshots WHERE snapshot_cap IS NOT NULL");
        while (s.step()) {
            sizes.push_back(grid::Capability::from_string(s.text(0)).size());
            if (!s.is_null(1)) sizes.push_back(grid::Capability::from_string(s.text(1)).size());
            sizes.push_back(grid::Capability::from_string(s.text(2)).size());
        }
        return sizes;
    });
}

// The map sorts by relpath; within one relpath the conflicts keep the order of their rows. A newer
// version from the same participant updates its row in place, so it keeps its position.
std::map<std::string, std::vector<Conflict>> CedarFolderConfig::list_conflicts() {
    log::Action action("config:state-db:list-conflicts");
    return database_.with_cursor("list_conflicts", [&](Cursor& c) {
        std::map<std::string, std::vector<Conflict>> conflicts;
        auto s = c.prepare("SELECT relpath, conflict_author, snapshot_cap FROM conflicted_files ORDER BY rowid");
        while (s.step()) {
            conflicts[s.text(0)].push_back(Conflict{grid::Capability::from_string(s.text(2)), s.text(1)});
        }
        return conflicts;
    });
}

// A deletion is a snapshot without content. Requiring snapshot_cap leaves out files that were
// merely never uploaded, whose content_cap is NULL as well. The relpath breaks ties between equal
// times, so that pages don't repeat or skip rows on that account; limit 20 with offset 20 gives
// entries 21 to 40.
std::vector<std::pair<std::string, grid::Capability>> CedarFolderConfig::get_deleted_paths(std::int64_t limit,
                                                                                         std::int64_t offset) {
    return database_.with_cursor("get_deleted_paths", [&](Cursor& c) {
        std::vector<std::pair<std::string, grid::Capability>> deleted;
        auto s = c.prepare(
            "SELECT relpath, snapshot_cap FROM current_snapshots WHERE snapshot_cap IS NOT NULL AND content_cap IS NULL "
            "ORDER BY last_updated_ns DESC, relpath LIMIT ? OFFSET ?");
        s.bind(1, limit);
        s.bind(2, offset);
        while (s.step()) deleted.emplace_back(s.text(0), grid::Capability::from_string(s.text(1)));
        return deleted;
    });
}

// Lists the conflicts of one relpath, in the order of their rows. no_conflicts_ remembers that the
// whole table was found empty, which spares the query until add_conflict clears it.
std::vector<Conflict> CedarFolderConfig::list_conflicts_for(const std::string& relpath) {
    // Asked several times for every download and upload, and the answer is almost always none.
    if (no_conflicts_) return database_.read("list_conflicts_for", [](Cursor&) { return std::vector<Conflict>(); });
    auto conflicts = database_.read("list_conflicts_for", [&](Cursor& c) {
        std::vector<Conflict> conflicts;
        auto s = c.prepare("SELECT conflict_author, snapshot_cap FROM conflicted_files WHERE relpath=? ORDER BY rowid");
        s.bind(1, relpath);
        while (s.step()) conflicts.push_back(Conflict{grid::Capability::from_string(s.text(1)), s.text(0)});
        return conflicts;
    });
    // Rows for this relpath already prove that the table isn't empty, so the wider question is
    // asked only after an empty answer.
    if (conflicts.empty()) {
        // The flag speaks for all relpaths, so it must come from the whole table: with a conflict
        // on "b" only, asking for "a" returns nothing and leaves the flag false.
        no_conflicts_ = database_.read("list_conflicts_for",
                                       [](Cursor& c) { return !c.prepare("SELECT 1 FROM conflicted_files LIMIT 1").step(); });
    }
    return conflicts;
}

// Keeps one row per relpath and participant. Two versions from "bob" leave one row with the second
// capability; a version from "alice" adds another row.
void CedarFolderConfig::add_conflict(const snapshot::RemoteSnapshot& remote_snapshot) {
    log::Action action("config:state-db:add-conflict", {{"relpath", remote_snapshot.relpath}});
    // Before the row exists: a transaction that fails after its insert leaves at worst a
    // needless query behind.
    no_conflicts_ = false;
    database_.with_cursor("add_conflict", [&](Cursor& c) {
        // A newer version from a participant already in conflict takes the place of its older
        // one: the row names the version a resolution has to descend from.
        c.execute("INSERT INTO conflicted_files (relpath, conflict_author, snapshot_cap) VALUES (?, ?, ?) "
                  "ON CONFLICT (relpath, conflict_author) DO UPDATE SET snapshot_cap=excluded.snapshot_cap",
                  remote_snapshot.relpath, remote_snapshot.author.name(),
                  remote_snapshot.capability.danger_real_capability_string());
        // The version is now recorded as a conflict, so a placement pending for the same relpath
        // must not be completed later as an ordinary download. Both changes share one transaction.
        c.execute("DELETE FROM pending_placements WHERE relpath=?", remote_snapshot.relpath);
    });
}

// Removes the rows of all participants for relpath, and does nothing if there are none.
// no_conflicts_ may stay false afterwards: that costs a query, and the next empty answer sets it
// again.
void CedarFolderConfig::resolve_conflict(const std::string& relpath) {
    log::Action action("config:state-db:resolve-conflict", {{"relpath", relpath}});
    database_.with_cursor("resolve_conflict",
                          [&](Cursor& c) { c.execute("DELETE FROM conflicted_files WHERE relpath=?", relpath); });
}

// Decides by the name alone. The path must lie inside the synchronised directory, otherwise
// std::invalid_argument is thrown.
bool CedarFolderConfig::is_conflict_marker(const std::filesystem::path& path) {
    // The synchronised directory never changes for the life of the folder, and the scanner
    // asks this of every file it sees: read it once.
    const auto folder = cedar_path();
    // Purely lexical: ".." and "." are resolved in the text, the disk is not consulted and
    // symbolic links are not followed.
    auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    // For the folder /data/docs, the path /data/x becomes "../x" and is refused. An empty result
    // means that no relative path exists, as between an absolute and a relative one.
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
        throw std::invalid_argument(
            fmt::format("'{}' is not inside '{}'", path.string(), folder.string()));
    }
    std::string text;
    // Joins the segments with "/" whatever separator the platform uses. Directory names are part
    // of the text, so a file below a directory with a marker name counts too.
    for (const auto& segment : relative) {
        if (!text.empty()) text += '/';
        text += segment.string();
    }
    // A marker is: characters other than line breaks, ".conflict-", then anything.
    auto marker = text.find(".conflict-");
    // Without a line break find returns npos, the largest value, so the comparison holds:
    // "notes.txt.conflict-bob" has its marker at 9 and is accepted. In "a\nb.conflict-bob" the
    // break at 1 precedes the marker at 3, which gives false. A break after the marker does no
    // harm.
    return marker != std::string::npos && text.find('\n') > marker;
}

}  // namespace cedar::config
