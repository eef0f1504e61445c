// The local snapshot store: chains of not-yet-uploaded snapshots per relpath, kept in
// `local_snapshots`, `local_snapshot_metadata` and `local_snapshot_parent`.
//
// Metadata and parent rows are only ever read joined with their snapshot's row and selected by
// relpath, so rows left behind by deleted snapshots are never seen.

#include "config/folder_config.h"
#include "log/log.h"
#include "snapshot/live_snapshots.h"

#include <deque>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace cedar::config {

namespace {

using snapshot::LocalSnapshot;

// Booleans are stored as the integers 0 and 1, so `true` comes back from metadata_from_sql() as
// the number 1. Null, arrays and objects have no column form here and throw, which makes the store
// of the whole snapshot fail.
SqlValue metadata_to_sql(const std::string& key, const nlohmann::ordered_json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) return value.get<double>();
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return std::int64_t{value.get<bool>() ? 1 : 0};
    throw std::invalid_argument(fmt::format("Metadata '{}' of a local snapshot must be a number or text", key));
}

// The column's own type decides the JSON type: SQL NULL becomes JSON null, a blob gives its bytes,
// and numbers and text pass through unchanged.
nlohmann::ordered_json metadata_from_sql(SqlValue value) {
    return std::visit(
        [](auto&& v) -> nlohmann::ordered_json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, Blob>) {
                return v.bytes;
            } else {
                return v;
            }
        },
        std::move(value));
}

struct ParentRow {
    std::int64_t index;
    bool local_only;
    std::string parent_identifier;

    // Orders rows by index first; the other two fields only break ties, with remote parents before
    // local ones. The tuple holds references into the row, so it must not outlive it.
    auto key() const { return std::tie(index, local_only, parent_identifier); }
};

// Four numbers separated by spaces, in the order in_place_from_sql() reads them back: size 12,
// mtime 5, ctime 7 and inode 9 become "12 5 7 9". Changing the order here without changing it
// there would mix up the fields of rows already stored.
std::string in_place_to_sql(const snapshot::InPlaceState& state) {
    return fmt::format("{} {} {} {}", state.size, state.mtime_ns, state.ctime_ns, state.inode);
}

// A NULL column means that no in-place state was recorded and gives nullopt. Text with fewer than
// four readable numbers, such as "12 5 7", throws instead of giving a half-filled state.
std::optional<snapshot::InPlaceState> in_place_from_sql(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    snapshot::InPlaceState state;
    std::istringstream in(*text);
    if (!(in >> state.size >> state.mtime_ns >> state.ctime_ns >> state.inode)) {
        throw std::runtime_error(fmt::format("Database state inconsistent: in-place state '{}'", *text));
    }
    return state;
}

// Everything stored for one relpath, read with three queries.
struct StoredChain {
    // Holds one entry per stored row of the relpath, in no promised order, since the query that
    // fills it does not sort. The leaf is worked out from `parents`, not from the position here.
    std::vector<std::pair<std::string, std::optional<std::string>>> snapshots;  // identifier, content path
    // Has an entry only for the snapshots whose row holds a state, so a missing key means that
    // none was recorded.
    std::unordered_map<std::string, std::optional<snapshot::InPlaceState>> in_place;
    // The snapshots whose content is in their row (not read here: the uploader reads it).
    std::unordered_set<std::string> content_in_database;
    std::unordered_map<std::string, nlohmann::ordered_json> metadata;
    // Keyed by the child's identifier; each list is sorted by ParentRow::key() before read_chain()
    // returns. A snapshot without parents has no entry.
    std::unordered_map<std::string, std::vector<ParentRow>> parents;
};

// Reads the snapshot rows first, then metadata and parents through joins on the same relpath. Each
// statement lives in its own block, so it is finished with before the next one is prepared.
StoredChain read_chain(Cursor& cursor, const std::string& relpath) {
    StoredChain chain;
    {
        auto s = cursor.prepare(
            "SELECT identifier, content_path, in_place_state, length(content) FROM local_snapshots WHERE relpath=?");
        s.bind(1, relpath);
        while (s.step()) {
            chain.snapshots.emplace_back(s.text(0), s.optional_text(1));
            if (auto state = in_place_from_sql(s.optional_text(2))) chain.in_place[s.text(0)] = state;
            // length() of a NULL column is NULL, while that of an empty blob is 0. Testing for
            // NULL therefore counts an empty file's content as stored, and the bytes themselves
            // are not fetched.
            if (!s.is_null(3)) chain.content_in_database.insert(s.text(0));
        }
    }
    // With no snapshot rows the two joins below could match nothing, so they are skipped. Callers
    // take an empty `snapshots` to mean that the relpath has no local snapshot.
    if (chain.snapshots.empty()) return chain;
    {
        // Sorting by rowid returns the keys in the order they were inserted, and ordered_json
        // keeps that order, so the rebuilt metadata lists its keys as they were stored.
        auto s = cursor.prepare(
            "SELECT m.snapshot_identifier, m.key, m.value FROM local_snapshot_metadata m "
            "JOIN local_snapshots s ON m.snapshot_identifier = s.identifier "
            "WHERE s.relpath=? ORDER BY m.rowid");
        s.bind(1, relpath);
        while (s.step()) {
            auto& map = chain.metadata[s.text(0)];
            if (!map.is_object()) map = nlohmann::ordered_json::object();
            map[s.text(1)] = metadata_from_sql(s.value(2));
        }
    }
    {
        auto s = cursor.prepare(
            "SELECT p.snapshot_identifier, p.[index], p.local_only, p.parent_identifier "
            "FROM local_snapshot_parent p "
            "JOIN local_snapshots s ON p.snapshot_identifier = s.identifier WHERE s.relpath=?");
        s.bind(1, relpath);
        while (s.step()) {
            chain.parents[s.text(0)].push_back(ParentRow{s.int64(1), s.int64(2) != 0, s.text(3)});
        }
    }
    // The parent query has no ORDER BY, so the order of the parents is restored here.
    // build_chain() fills its parent lists in this order.
    for (auto& [id, rows] : chain.parents) {
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
    }
    return chain;
}

// Builds the snapshot `leaf` and its local ancestors, reusing live registered objects and
// registering what it builds. Works with an explicit stack: chains of offline edits can be long.
std::shared_ptr<LocalSnapshot> build_chain(const StoredChain& chain, const std::string& leaf,
                                           const std::string& relpath, const snapshot::LocalAuthor& author) {
    // Covers this relpath's rows only. A local parent that is neither live nor in this map cannot
    // be built, and is reported as not stored.
    std::unordered_map<std::string, std::optional<std::string>> content_paths(chain.snapshots.begin(),
                                                                              chain.snapshots.end());
    std::unordered_map<std::string, std::shared_ptr<LocalSnapshot>> built;
    // Identifiers whose parents have been looked at once. One that is in here but not yet in
    // `built` is still waiting for an ancestor, which is what makes the cycle check below work.
    std::unordered_set<std::string> in_progress;
    static const std::vector<ParentRow> no_parents;
    auto parents_of = [&](const std::string& id) -> const std::vector<ParentRow>& {
        auto it = chain.parents.find(id);
        return it == chain.parents.end() ? no_parents : it->second;
    };

    // A snapshot stays on the stack until it is built. For a chain A <- B <- C with leaf C, the
    // stack grows to C, B, A; then A is built and popped, then B, then C, so parents always exist
    // before their child.
    std::vector<std::string> stack{leaf};
    while (!stack.empty()) {
        auto id = stack.back();
        // An identifier can be pushed twice when two snapshots share a parent. The second copy
        // finds the work done and is just dropped.
        if (built.count(id)) {
            stack.pop_back();
            continue;
        }
        auto identifier = snapshot::parse_identifier(id);
        // A live object is taken as it is and its ancestors are not walked, since it already holds
        // its own parents. Reusing it keeps one object per identifier, which rewire_live_child()
        // relies on to change the object that others hold.
        if (auto live = snapshot::find_live_snapshot(identifier)) {
            built.emplace(id, std::move(live));
            stack.pop_back();
            continue;
        }
        if (!content_paths.count(id)) {
            throw std::runtime_error(fmt::format(
                "Database state inconsistent when loading local snapshot.  Parent '{}' is not stored", id));
        }
        // First visit: push the local parents not built yet; build this one when they are.
        bool waiting = false;
        // insert() reports true only on the first visit. On the second visit the parents pushed
        // above this entry have all been built, so the code falls through to building it.
        if (in_progress.insert(id).second) {
            for (const auto& row : parents_of(id)) {
                if (row.local_only && !built.count(row.parent_identifier)) {
                    // The parent has been visited but not built, so it is waiting, directly or
                    // through others, for the snapshot at hand. With A naming B and B naming A,
                    // visiting A pushes B, and B then finds A here. Without this check the loop
                    // would go on to build B with a parent that does not exist yet.
                    if (in_progress.count(row.parent_identifier)) {
                        throw std::runtime_error(fmt::format(
                            "Database state inconsistent when loading local snapshot.  Cycle at '{}'", id));
                    }
                    stack.push_back(row.parent_identifier);
                    waiting = true;
                }
            }
        }
        if (waiting) continue;

        std::vector<std::shared_ptr<LocalSnapshot>> parents_local;
        std::vector<grid::Capability> parents_remote;
        for (const auto& row : parents_of(id)) {
            if (row.local_only) {
                // at() cannot miss here: each local parent was either built before the first visit
                // or pushed and finished since.
                parents_local.push_back(built.at(row.parent_identifier));
            } else {
                parents_remote.push_back(grid::Capability::from_string(row.parent_identifier));
            }
        }
        auto metadata_it = chain.metadata.find(id);
        auto metadata = metadata_it == chain.metadata.end() ? nlohmann::ordered_json::object() : metadata_it->second;
        std::optional<std::filesystem::path> content_path;
        if (const auto& stored = content_paths.at(id)) content_path = *stored;
        auto snapshot = snapshot::make_live_snapshot(relpath, author, std::move(metadata), std::move(content_path),
                                                     std::move(parents_local), std::move(parents_remote), identifier);
        // The in-place state and the content flag are not arguments of make_live_snapshot(), so
        // they are set on the new object afterwards. Live objects taken over above keep the values
        // they already have.
        if (auto found = chain.in_place.find(id); found != chain.in_place.end()) snapshot->in_place = found->second;
        snapshot->content_in_database = chain.content_in_database.count(id) != 0;
        built.emplace(id, std::move(snapshot));
        stack.pop_back();
    }
    return built.at(leaf);
}

}  // namespace

void CedarFolderConfig::store_local_snapshot(const LocalSnapshot& snapshot,
                                             const std::optional<fs::PathState>& path_state) {
    // Lost at a power cut, the snapshot is made again from the file: the path state recorded
    // with it is lost too, so the next scan sees the change again.
    database_.with_cursor(
        "store_local_snapshot", [&](Cursor& c) { store_local_snapshot(c, snapshot, path_state); },
        Durability::deferred);
}

// The snapshot is stored and the conflict mark removed through the same cursor in one callback. If
// storing throws, the mark is not touched, so a file does not lose its conflict without its
// resolution being recorded.
void CedarFolderConfig::store_resolution_snapshot(const LocalSnapshot& snapshot,
                                                  const std::optional<fs::PathState>& path_state) {
    database_.with_cursor("store_resolution_snapshot", [&](Cursor& c) {
        store_local_snapshot(c, snapshot, path_state);
        log::Action action("config:state-db:resolve-conflict", {{"relpath", snapshot.relpath}});
        c.execute("DELETE FROM conflicted_files WHERE relpath=?", snapshot.relpath);
    });
}

// The result has one slot per batch entry, in the same order: null for a snapshot that was stored,
// the exception for one that was not. An empty batch returns at once without opening a
// transaction.
std::vector<std::exception_ptr> CedarFolderConfig::store_local_snapshots(
    const std::vector<LocalSnapshotToStore>& batch) {
    std::vector<std::exception_ptr> errors(batch.size());
    if (batch.empty()) return errors;
    // One resolving entry makes the whole batch commit with full durability, because all entries
    // share one commit. With three plain snapshots it is deferred; with two plain ones and one
    // resolution it is full.
    const bool resolves = std::any_of(batch.begin(), batch.end(), [](const auto& one) { return one.resolves; });
    // A failed commit fails them all: none is stored.
    database_.with_cursor(
        "store_local_snapshots",
        [&](Cursor& c) {
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const auto& one = batch[i];
                // Each entry gets its own savepoint so that it can fail alone. A snapshot with an
                // unusable metadata value, for instance, throws after its main row was inserted;
                // the rollback takes that row out again and leaves the entries before it in place.
                c.execute("SAVEPOINT store_one");
                try {
                    store_local_snapshot(c, one.snapshot, one.path_state);
                    if (one.resolves) {
                        log::Action action("config:state-db:resolve-conflict", {{"relpath", one.snapshot.relpath}});
                        c.execute("DELETE FROM conflicted_files WHERE relpath=?", one.snapshot.relpath);
                    }
                    c.execute("RELEASE store_one");
                } catch (...) {
                    errors[i] = std::current_exception();
                    // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE
                    // must follow. Otherwise savepoints of the same name would pile up, one for
                    // each failed entry.
                    c.execute("ROLLBACK TO store_one");
                    c.execute("RELEASE store_one");
                }
            }
        },
        resolves ? Durability::full : Durability::deferred);
    return errors;
}

// Answers for each relpath, at the same position as in the input, what a new snapshot would build
// on: the local leaf if there is one, otherwise the stored remote capability. Both stay empty for
// a path that is not known at all, and a failure fills only that path's `error`.
std::vector<CedarFolderConfig::SnapshotBase> CedarFolderConfig::find_snapshot_bases(
    const std::vector<std::string>& relpaths) {
    return database_.with_cursor("find_snapshot_bases", [&](Cursor& c) {
        std::vector<SnapshotBase> bases(relpaths.size());
        for (std::size_t i = 0; i < relpaths.size(); ++i) {
            try {
                bases[i].local = find_local_snapshot(c, relpaths[i]);
                // A local snapshot is the newer base, so the remote one is not looked up when a
                // local one is found.
                if (bases[i].local) continue;
                auto s = c.prepare("SELECT snapshot_cap FROM current_snapshots WHERE relpath=?");
                s.bind(1, relpaths[i]);
                if (s.step() && !s.is_null(0)) bases[i].remote = s.text(0);
            } catch (const std::exception&) {
                // An inconsistent chain, say: that relpath's own failure.
                bases[i].error = std::current_exception();
            }
        }
        return bases;
    });
}

// Checks the parents, then inserts the snapshot row, its metadata, its parents and the path state
// through the caller's cursor. It can throw halfway, after some rows are in, so the caller must
// run it inside a transaction or savepoint that it rolls back on failure.
void CedarFolderConfig::store_local_snapshot(Cursor& cursor, const LocalSnapshot& snapshot,
                                             const std::optional<fs::PathState>& path_state) {
    auto identifier = snapshot::identifier_to_string(snapshot.identifier);
    std::vector<std::string> local_parents;
    for (const auto& parent : snapshot.parents_local) {
        local_parents.push_back(snapshot::identifier_to_string(parent->identifier));
    }

    // Look the local parents up by identifier (the primary key) first: when one of them belongs
    // to this relpath, the relpath's snapshots need not be listed. `local_snapshots` has no index
    // on relpath, so listing them reads the whole table; that is left for the first snapshot of a
    // relpath and for the failure message.
    std::vector<std::optional<std::string>> parent_relpaths;
    for (const auto& parent : local_parents) {
        auto s = cursor.prepare("SELECT relpath FROM local_snapshots WHERE identifier=?");
        s.bind(1, parent);
        // Keeps the positions of `local_parents`; nullopt marks a parent that has no row, which is
        // reported further down.
        parent_relpaths.push_back(s.step() ? std::optional(s.text(0)) : std::nullopt);
    }
    bool has_parent_in_chain = std::find(parent_relpaths.begin(), parent_relpaths.end(),
                                         std::optional(snapshot.relpath)) != parent_relpaths.end();
    // Without a parent in this relpath the snapshot may only be the first one stored for it. If
    // others exist it would become a second leaf, and find_local_snapshot() would refuse the path
    // from then on. With A stored, a new B must name A as its parent.
    if (!has_parent_in_chain) {
        std::vector<std::string> stored;
        auto s = cursor.prepare("SELECT identifier FROM local_snapshots WHERE relpath=?");
        s.bind(1, snapshot.relpath);
        while (s.step()) stored.push_back(s.text(0));
        if (!stored.empty()) throw LocalSnapshotRequiresParent(identifier, snapshot.relpath, stored);
    }
    // Every local parent needs a row, even when another one already links the snapshot to the
    // chain; a missing one would make build_chain() fail later. This check comes after the one
    // above, so a snapshot that breaks both rules is reported as requiring a parent.
    for (std::size_t i = 0; i < local_parents.size(); ++i) {
        if (!parent_relpaths[i]) throw LocalSnapshotMissingParent(local_parents[i]);
    }
    try {
        std::optional<std::string> content_path;
        if (snapshot.content_path) content_path = snapshot.content_path->string();
        std::optional<std::string> in_place;
        if (snapshot.in_place) in_place = in_place_to_sql(*snapshot.in_place);
        std::optional<Blob> content;
        if (snapshot.content_in_database) {
            // The content must be in memory before the row is written, because the row is to be
            // its store. Failing here keeps out a row that would have neither bytes nor a sign
            // that they are absent.
            if (!snapshot.content_bytes) {
                throw std::logic_error("a snapshot's content for the database is not in memory");
            }
            content = Blob{*snapshot.content_bytes};
        }
        cursor.execute(
            "INSERT INTO local_snapshots (identifier, relpath, content_path, in_place_state, content)"
            " VALUES (?, ?, ?, ?, ?)",
            identifier, snapshot.relpath, content_path, in_place, content);
    } catch (const SqliteError& e) {
        // A constraint failure on this insert is reported as a collision of identifiers. Other
        // database errors pass through unchanged, and the metadata and parent inserts lie outside
        // this try.
        if (e.primary_code() == 19 /* SQLITE_CONSTRAINT */) throw LocalSnapshotCollision(identifier);
        throw;
    }
    if (snapshot.metadata.is_object()) {
        for (const auto& [key, value] : snapshot.metadata.items()) {
            cursor.execute(
                "INSERT INTO local_snapshot_metadata (snapshot_identifier, key, value) VALUES (?, ?, ?)", identifier,
                key, metadata_to_sql(key, value));
        }
    }
    constexpr std::string_view insert_parent =
        "INSERT INTO local_snapshot_parent (snapshot_identifier, [index], local_only, parent_identifier) "
        "VALUES (?, ?, ?, ?)";
    // One counter runs through both loops, remote parents first. With one remote and two local
    // parents the indexes are 0, 1 and 2, and reading back by index gives each list in its old
    // order.
    std::int64_t index = 0;
    for (const auto& remote : snapshot.parents_remote) {
        cursor.execute(insert_parent, identifier, index++, 0, remote.danger_real_capability_string());
    }
    for (const auto& parent : local_parents) {
        cursor.execute(insert_parent, identifier, index++, 1, parent);
    }
    // Written through the same cursor as the snapshot, so the recorded path state and the snapshot
    // are kept or lost together.
    store_currentsnapshot_state(cursor, snapshot.relpath, path_state);
}

std::shared_ptr<LocalSnapshot> CedarFolderConfig::get_local_snapshot(const std::string& relpath) {
    return database_.with_cursor("get_local_snapshot", [&](Cursor& c) { return get_local_snapshot(c, relpath); });
}

// Same as find_local_snapshot(), except that a path without local snapshots throws NotFound
// instead of giving null.
std::shared_ptr<LocalSnapshot> CedarFolderConfig::get_local_snapshot(Cursor& cursor, const std::string& relpath) {
    auto found = find_local_snapshot(cursor, relpath);
    if (!found) throw NotFound(relpath);
    return found;
}

std::shared_ptr<LocalSnapshot> CedarFolderConfig::find_local_snapshot(const std::string& relpath) {
    return database_.with_cursor("get_local_snapshot", [&](Cursor& c) { return find_local_snapshot(c, relpath); });
}

// Returns the newest snapshot of the path, with its ancestors attached, or null when none is
// stored. The newest is the one snapshot that no other in the chain names as a local parent.
std::shared_ptr<LocalSnapshot> CedarFolderConfig::find_local_snapshot(Cursor& cursor, const std::string& relpath) {
    auto chain = read_chain(cursor, relpath);
    if (chain.snapshots.empty()) return nullptr;

    std::unordered_set<std::string> local_parents;
    for (const auto& [id, rows] : chain.parents) {
        for (const auto& row : rows) {
            if (row.local_only) local_parents.insert(row.parent_identifier);
        }
    }
    std::vector<std::string> leaves;
    for (const auto& [id, content_path] : chain.snapshots) {
        // For A <- B <- C the parent rows name A and B, which leaves C.
        if (!local_parents.count(id)) leaves.push_back(id);
    }
    // Two leaves mean that the history has forked, and none that the parent rows form a circle.
    // Neither has a single newest snapshot, so both throw, with the leaves found.
    if (leaves.size() != 1) throw InconsistentLocalSnapshots(leaves);

    return build_chain(chain, leaves.front(), relpath, author(cursor));
}

std::set<std::string> CedarFolderConfig::get_all_localsnapshot_paths() {
    return database_.with_cursor("get_all_localsnapshot_paths", [&](Cursor& c) {
        std::set<std::string> paths;
        auto s = c.prepare("SELECT DISTINCT relpath FROM local_snapshots");
        while (s.step()) paths.insert(s.text(0));
        return paths;
    });
}

// Both the identifier and the relpath must match, so a snapshot stored under another path counts
// as not stored.
bool CedarFolderConfig::is_local_snapshot_stored(const LocalSnapshot& local_snapshot) {
    return database_.read("is_local_snapshot_stored", [&](Cursor& c) {
        auto s = c.prepare("SELECT 1 FROM local_snapshots WHERE identifier=? AND relpath=?");
        s.bind_all(snapshot::identifier_to_string(local_snapshot.identifier), local_snapshot.relpath);
        return s.step();
    });
}

// Throws NotFound both when the snapshot has no row and when its row holds no content, as for one
// whose content is in a file. Empty content is not NULL and is returned as an empty string.
std::string CedarFolderConfig::read_local_snapshot_content(const LocalSnapshot& local_snapshot) {
    const auto id = snapshot::identifier_to_string(local_snapshot.identifier);
    return database_.read("read_local_snapshot_content", [&](Cursor& c) {
        auto s = c.prepare("SELECT content FROM local_snapshots WHERE identifier=? AND content IS NOT NULL");
        s.bind(1, id);
        if (!s.step()) throw NotFound(fmt::format("No content stored for snapshot '{}' of '{}'", id, local_snapshot.relpath));
        return s.blob(0);
    });
}

// Removes a snapshot that now exists remotely and makes its child point at the remote capability
// instead. The rows change first and the object in memory only after with_cursor() has returned,
// so a failed transaction leaves the live child as it was.
void CedarFolderConfig::delete_local_snapshot(const LocalSnapshot& target,
                                              const snapshot::RemoteSnapshot& remote_snapshot) {
    if (target.relpath != remote_snapshot.relpath) {
        throw std::logic_error("delete_local_snapshot: the local and remote snapshots are of different files");
    }
    // Lost at a power cut, the snapshot is still stored and is uploaded (to the very same
    // capabilities) and linked again; its stash file stays until this removal is durable.
    auto child_id = database_.with_cursor(
        "delete_local_snapshot", [&](Cursor& c) { return delete_local_snapshot(c, target, remote_snapshot.capability); },
        Durability::deferred);
    if (child_id) rewire_live_child(*child_id, target, remote_snapshot.capability);
}

asio::awaitable<void> CedarFolderConfig::delete_local_snapshots_in_batch(
    std::vector<std::shared_ptr<LocalSnapshot>> published, snapshot::RemoteSnapshot remote_snapshot) {
    // All targets are checked before any is queued, so a wrong one cannot leave the batch half
    // done.
    for (const auto& target : published) {
        if (target->relpath != remote_snapshot.relpath) {
            throw std::logic_error("delete_local_snapshot: the local and remote snapshots are of different files");
        }
    }
    // Each removal's child, to be changed in memory once the removals are committed.
    auto children = std::make_shared<std::vector<std::pair<std::string, std::shared_ptr<LocalSnapshot>>>>();
    // Named, not a temporary of the co_await expression: g++ 12 may destroy those twice.
    TransactionBatch::Body body = [this, published, cap = remote_snapshot.capability, children](Cursor& c) {
        // The body may run more than once, so results from an earlier run are dropped first. They
        // would otherwise be rewired twice.
        children->clear();
        for (const auto& target : published) {
            c.execute("SAVEPOINT delete_one");
            try {
                if (auto child = delete_local_snapshot(c, *target, cap)) children->emplace_back(*child, target);
                c.execute("RELEASE delete_one");
            } catch (const NotFound&) {
                // Removed by an earlier attempt.
                c.execute("ROLLBACK TO delete_one");
                c.execute("RELEASE delete_one");
            }
        }
    };
    co_await in_batch("delete_local_snapshot", std::move(body));
    // With A <- B <- C and both A and B published, removing A records B and removing B records C.
    // Both are rewired if live, and C ends with the remote capability as its parent in place of B.
    for (const auto& [child_id, target] : *children) rewire_live_child(child_id, *target, remote_snapshot.capability);
}

// Replaces the target in its child's parent rows, deletes the target's own rows and returns the
// child's identifier, or nullopt when the target was the leaf. It changes rows only; callers pass
// the identifier to rewire_live_child() once the change is committed.
std::optional<std::string> CedarFolderConfig::delete_local_snapshot(Cursor& c, const LocalSnapshot& target,
                                                                    const grid::Capability& remote_cap) {
    const auto target_id = snapshot::identifier_to_string(target.identifier);
    // The target and its child are found by their rows alone: rebuilding the path's chain
    // for this cost more than the removal itself.
    {
        auto s = c.prepare("SELECT 1 FROM local_snapshots WHERE identifier=? AND relpath=?");
        s.bind_all(target_id, target.relpath);
        // Must come before any change: the batch version relies on NotFound to recognise a target
        // that is already gone.
        if (!s.step()) throw NotFound(fmt::format("No such snapshot '{}' for '{}'", target_id, target.relpath));
    }
    std::optional<std::string> child;
    {
        // The join demands that the child still has a snapshot row, so parent rows left behind by
        // deleted snapshots cannot be mistaken for a child.
        auto s = c.prepare(
            "SELECT p.snapshot_identifier FROM local_snapshots s JOIN local_snapshot_parent p"
            " ON p.snapshot_identifier = s.identifier"
            " WHERE s.relpath=? AND p.local_only=1 AND p.parent_identifier=?");
        s.bind_all(target.relpath, target_id);
        if (s.step()) child = s.text(0);
    }
    if (child) {
        // The row is changed in place and keeps its index, so the child's other parents keep their
        // order.
        c.execute(
            "UPDATE local_snapshot_parent SET local_only=0, parent_identifier=? "
            "WHERE snapshot_identifier=? AND local_only=1 AND parent_identifier=?",
            remote_cap.danger_real_capability_string(), *child, target_id);
    }
    // Its parent rows go too: never read again, they would grow the database by a row per
    // published version.
    c.execute("DELETE FROM local_snapshot_parent WHERE snapshot_identifier=?", target_id);
    c.execute("DELETE FROM local_snapshot_metadata WHERE snapshot_identifier=?", target_id);
    c.execute("DELETE FROM local_snapshots WHERE identifier=?", target_id);
    return child;
}

// Mirrors in memory what the row update did: the target leaves the local parents and the remote
// capability is added. Without it the live child would still name a local parent whose rows are
// deleted.
void CedarFolderConfig::rewire_live_child(const std::string& child_id, const LocalSnapshot& target,
                                          const grid::Capability& remote_cap) {
    // A child that is not in memory is rebuilt from its rows when next asked for.
    if (auto child = snapshot::find_live_snapshot(snapshot::parse_identifier(child_id))) {
        std::erase_if(child->parents_local, [&](const auto& p) { return p->identifier == target.identifier; });
        child->parents_remote.push_back(remote_cap);
    }
}

// Removes a snapshot that is not being replaced by a remote one, and hands its parents on to its
// child. Dropping B from A <- B <- C leaves A <- C; dropping C leaves A <- B, with nothing to hand
// on.
void CedarFolderConfig::drop_local_snapshot(const LocalSnapshot& target) {
    const auto target_id = snapshot::identifier_to_string(target.identifier);
    auto child = database_.with_cursor("drop_local_snapshot", [&](Cursor& c) -> std::shared_ptr<LocalSnapshot> {
        auto leaf = get_local_snapshot(c, target.relpath);
        std::shared_ptr<LocalSnapshot> child;
        bool found = false;
        std::deque<std::shared_ptr<LocalSnapshot>> queue{leaf};
        std::unordered_set<const LocalSnapshot*> seen;
        // Searches from the leaf towards the oldest snapshot, breadth first, looking for the
        // target and for the snapshot that names it as a parent.
        while (!queue.empty() && !found) {
            auto s = queue.front();
            queue.pop_front();
            // With merged histories a snapshot can be reached by two routes; it is examined once
            // only.
            if (!seen.insert(s.get()).second) continue;
            // Reached when the target is the leaf. `child` stays null, so only the target's own
            // rows are deleted.
            if (s->identifier == target.identifier) {
                found = true;
                break;
            }
            for (const auto& parent : s->parents_local) {
                if (parent->identifier == target.identifier) {
                    child = s;
                    found = true;
                    break;
                }
            }
            queue.insert(queue.end(), s->parents_local.begin(), s->parents_local.end());
        }
        if (!found) throw NotFound(fmt::format("No such snapshot '{}' for '{}'", target_id, target.relpath));
        if (child) {
            const auto child_id = snapshot::identifier_to_string(child->identifier);
            std::int64_t next_index = 0;
            {
                // New rows go after the child's existing ones. The maximum is taken while the row
                // for the target still exists: if that row is the only one, at index 0, the
                // inherited parents get 1, 2 and so on. The gap is harmless, since the index is
                // used for ordering only.
                auto s = c.prepare("SELECT COALESCE(MAX([index]) + 1, 0) FROM local_snapshot_parent"
                                   " WHERE snapshot_identifier=?");
                s.bind(1, child_id);
                if (s.step()) next_index = s.int64(0);
            }
            c.execute("DELETE FROM local_snapshot_parent WHERE snapshot_identifier=? AND local_only=1"
                      " AND parent_identifier=?",
                      child_id, target_id);
            std::vector<std::pair<bool, std::string>> inherited;
            {
                // The target's parent rows must be read before the deletes further down remove
                // them. They are collected into a vector first, so the table is not being read
                // while the loop below inserts into it.
                auto s = c.prepare("SELECT local_only, parent_identifier FROM local_snapshot_parent"
                                   " WHERE snapshot_identifier=? ORDER BY [index]");
                s.bind(1, target_id);
                while (s.step()) inherited.emplace_back(s.int64(0) != 0, s.text(1));
            }
            for (const auto& [local_only, parent] : inherited) {
                c.execute("INSERT INTO local_snapshot_parent (snapshot_identifier, [index], local_only, "
                          "parent_identifier) VALUES (?, ?, ?, ?)",
                          child_id, next_index++, local_only ? 1 : 0, parent);
            }
        }
        c.execute("DELETE FROM local_snapshot_parent WHERE snapshot_identifier=?", target_id);
        c.execute("DELETE FROM local_snapshot_metadata WHERE snapshot_identifier=?", target_id);
        c.execute("DELETE FROM local_snapshots WHERE identifier=?", target_id);
        return child;
    });
    if (child) {
        // Done after the transaction has succeeded, so that memory does not run ahead of the rows.
        // The live child loses the target and takes over its local and remote parents, as its rows
        // did.
        std::erase_if(child->parents_local, [&](const auto& p) { return p->identifier == target.identifier; });
        child->parents_local.insert(child->parents_local.end(), target.parents_local.begin(),
                                    target.parents_local.end());
        child->parents_remote.insert(child->parents_remote.end(), target.parents_remote.begin(),
                                     target.parents_remote.end());
    }
}

// Deletes the snapshot rows alone. Metadata and parent rows stay behind, but the joins in
// read_chain() no longer reach them. A path without snapshots matches nothing and is not an error.
void CedarFolderConfig::delete_all_local_snapshots_for(const std::string& relpath) {
    log::Action action("config:state-db:delete-local-snapshot-entry", {{"relpath", relpath}});
    database_.with_cursor("delete_all_local_snapshots_for",
                          [&](Cursor& c) { c.execute("DELETE FROM local_snapshots WHERE relpath=?", relpath); });
}

// Asks only whether a row exists, so it answers true even for a chain that find_local_snapshot()
// would reject as inconsistent.
bool CedarFolderConfig::has_local_snapshot(const std::string& relpath) {
    return database_.read("has_local_snapshot", [&](Cursor& c) {
        auto s = c.prepare("SELECT 1 FROM local_snapshots WHERE relpath=? LIMIT 1");
        s.bind(1, relpath);
        return s.step();
    });
}

}  // namespace cedar::config
