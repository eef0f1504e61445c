/*
 * Exercises how a folder's database stores, rebuilds, rewires and deletes chains of local
 * snapshots. Tests store snapshots parent first, each with a path state, then check the outcome
 * through the folder's own getters and through raw SQL on the tables. It matters which snapshots a
 * test still holds: a live object is handed back by a load as it is, while one that has died is
 * rebuilt from its rows. Refused stores are checked for leaving neither a snapshot row nor a path
 * state behind.
 */
#include "config/folder_config.h"
#include "snapshot/live_snapshots.h"

#include "folder_fixture.h"

#include <gtest/gtest.h>

namespace cedar::config {
namespace {

using snapshot::identifier_to_string;
using snapshot::LocalSnapshot;
using testing::chk_cap;
using testing::FolderTest;
using testing::remote_snapshot;

// Adds direct views of the tables, so that what was written can be checked without relying on the
// loading code under test.
class LocalSnapshotStoreTest : public FolderTest {
protected:
    // Fields follow the column order of the query in parent_rows(); the defaulted equality lets
    // whole vectors of rows be compared at once.
    struct ParentRowText {
        std::int64_t index;
        std::int64_t local_only;
        std::string parent;
        friend bool operator==(const ParentRowText&, const ParentRowText&) = default;
    };

    // Rows come back in parent order. local_only is 1 where the parent is the identifier of a
    // local snapshot and 0 where it is a remote capability string.
    std::vector<ParentRowText> parent_rows(const LocalSnapshot& s) {
        return folder()->database().with_cursor("rows", [&](Cursor& c) {
            std::vector<ParentRowText> rows;
            // The brackets are needed because index is a keyword in SQL.
            auto st = c.prepare(
                "SELECT [index], local_only, parent_identifier FROM local_snapshot_parent "
                "WHERE snapshot_identifier=? ORDER BY [index]");
            st.bind(1, identifier_to_string(s.identifier));
            while (st.step()) rows.push_back({st.int64(0), st.int64(1), st.text(2)});
            return rows;
        });
    }

    // Sorting by rowid gives the order of insertion, so expected lists name the snapshots in the
    // order they were stored.
    std::vector<std::string> stored_identifiers() {
        return folder()->database().with_cursor("ids", [&](Cursor& c) {
            std::vector<std::string> ids;
            auto st = c.prepare("SELECT identifier FROM local_snapshots ORDER BY rowid");
            while (st.step()) ids.push_back(st.text(0));
            return ids;
        });
    }

    // Each n gives a different state with its fields set apart, as 2 gives {2, 20, 200}, so a test
    // can tell which store wrote last and would notice swapped columns.
    fs::PathState state(std::int64_t n) { return fs::PathState{n, n * 10, n * 100}; }
};

TEST_F(LocalSnapshotStoreTest, chain_is_rebuilt_with_live_objects) {
    auto a = local("notes.txt");
    folder()->store_local_snapshot(*a, state(1));
    auto b = local("notes.txt", {a});
    folder()->store_local_snapshot(*b, state(2));
    auto b_id = b->identifier;
    // Only B is let go. The load below must rebuild it from its rows, but can still find A alive;
    // the identifier was copied first because b is empty from here on.
    b.reset();

    auto leaf = folder()->get_local_snapshot("notes.txt");
    EXPECT_EQ(leaf->identifier, b_id);
    ASSERT_EQ(leaf->parents_local.size(), 1u);
    EXPECT_EQ(leaf->parents_local[0], a) << "the live A is reused, not rebuilt";
    EXPECT_EQ(folder()->get_local_snapshot("notes.txt"), leaf) << "rebuilt objects are registered";
    EXPECT_EQ(leaf->author.name(), "alice");
    EXPECT_EQ(leaf->metadata, (nlohmann::ordered_json{{"mtime", 10}, {"ctime", 20}}));
    EXPECT_EQ(leaf->content_path, std::filesystem::path("stash/snapA"));
    // One state is kept per path: storing B replaced the state(1) that came with A.
    EXPECT_EQ(folder()->get_currentsnapshot_pathstate("notes.txt"), state(2));
    EXPECT_EQ(folder()->get_all_localsnapshot_paths(), std::set<std::string>{"notes.txt"});
}

TEST_F(LocalSnapshotStoreTest, rebuilding_without_live_objects_gives_the_same_parents) {
    auto remote = chk_cap(9, 1, grid::Directory::yes);
    std::string a_id, b_id;
    {
        // Both handles end with this scope, so the load after it has no object held by the test to
        // reuse and must rebuild A as well as B.
        auto a = local("f");
        folder()->store_local_snapshot(*a, state(1));
        auto b = local("f", {a}, {remote});
        folder()->store_local_snapshot(*b, state(2));
        a_id = identifier_to_string(a->identifier);
        b_id = identifier_to_string(b->identifier);
        // Remote parents are numbered before local ones: the capability gets index 0 with
        // local_only 0, and A follows at index 1 with local_only 1.
        EXPECT_EQ(parent_rows(*b), (std::vector<ParentRowText>{{0, 0, remote.danger_real_capability_string()},
                                                               {1, 1, a_id}}));
    }
    auto leaf = folder()->get_local_snapshot("f");
    EXPECT_EQ(identifier_to_string(leaf->identifier), b_id);
    EXPECT_EQ(leaf->parents_remote, std::vector<grid::Capability>{remote});
    ASSERT_EQ(leaf->parents_local.size(), 1u);
    EXPECT_EQ(identifier_to_string(leaf->parents_local[0]->identifier), a_id);
    EXPECT_TRUE(leaf->parents_local[0]->parents_local.empty());
}

TEST_F(LocalSnapshotStoreTest, refused_stores_write_nothing) {
    auto a = local("f");
    folder()->store_local_snapshot(*a, state(1));
    auto a_id = identifier_to_string(a->identifier);

    // Never stored, so the snapshot built on it names a parent that the database does not know.
    auto unstored = local("g");
    auto orphan = local("g", {unstored});
    try {
        folder()->store_local_snapshot(*orphan, state(5));
        FAIL() << "expected LocalSnapshotMissingParent";
    } catch (const LocalSnapshotMissingParent& e) {
        EXPECT_EQ(e.parent_identifier(), identifier_to_string(unstored->identifier));
    }
    EXPECT_THROW(folder()->get_currentsnapshot_pathstate("g"), NotFound) << "not even the path state";

    // The path already has A, so a snapshot without parents would start a second chain beside it.
    // The error lists the stored identifier that could have been named.
    auto second_root = local("f");
    try {
        folder()->store_local_snapshot(*second_root, state(5));
        FAIL() << "expected LocalSnapshotRequiresParent";
    } catch (const LocalSnapshotRequiresParent& e) {
        EXPECT_EQ(std::string(e.what()), "LocalSnapshot for 'f' should have at least one parent: " + a_id);
        EXPECT_EQ(e.missing_parents(), std::vector<std::string>{a_id});
    }

    // A has no parents itself, so storing it again fails on the parent rule, and not as a
    // collision of identifiers.
    EXPECT_THROW(folder()->store_local_snapshot(*a, state(5)), LocalSnapshotRequiresParent)
        << "A names no stored parent of f";
    // Reuses A's identifier under a path that has no snapshots yet. The parent rule asks for
    // nothing there, which leaves the collision as the reason for the refusal.
    auto other_path = std::make_shared<LocalSnapshot>("h", author_, nlohmann::ordered_json::object(), std::nullopt,
                                                      std::vector<std::shared_ptr<LocalSnapshot>>{},
                                                      std::vector<grid::Capability>{}, a->identifier);
    EXPECT_THROW(folder()->store_local_snapshot(*other_path, state(5)), LocalSnapshotCollision);

    // A failure after the snapshot's row was inserted (a metadata value that cannot be stored)
    // takes the row with it.
    auto unstorable = std::make_shared<LocalSnapshot>("u", author_, nlohmann::ordered_json{{"mtime", nullptr}},
                                                      std::nullopt);
    EXPECT_THROW(folder()->store_local_snapshot(*unstorable, state(5)), std::invalid_argument);

    EXPECT_EQ(stored_identifiers(), std::vector<std::string>{a_id});
    // The refused stores all offered state(5), so finding state(1) shows that none of them touched
    // the path state of f.
    EXPECT_EQ(folder()->get_currentsnapshot_pathstate("f"), state(1));
    EXPECT_THROW(folder()->get_currentsnapshot_pathstate("u"), NotFound);
    EXPECT_THROW(folder()->get_currentsnapshot_pathstate("h"), NotFound);
}

TEST_F(LocalSnapshotStoreTest, a_batch_stores_each_snapshot_alone) {
    // Gives the third entry of the batch, which is marked as a resolution, a conflict to end.
    folder()->add_conflict(remote_snapshot("q", "bob", 3));
    auto p = local("p");
    // Refused after its row was inserted: only its own writes are undone.
    auto unstorable = std::make_shared<LocalSnapshot>("u", author_, nlohmann::ordered_json{{"mtime", nullptr}},
                                                      std::nullopt);
    auto q = local("q");
    const std::optional<fs::PathState> p_state = state(1), u_state = state(2), q_state = state(3);
    // Failures are returned and not thrown, one slot per entry in the order given, so p before the
    // refused entry and q after it are both kept.
    auto errors = folder()->store_local_snapshots({{*p, p_state}, {*unstorable, u_state}, {*q, q_state, true}});

    ASSERT_EQ(errors.size(), 3u);
    EXPECT_FALSE(errors[0]);
    EXPECT_TRUE(errors[1]);
    EXPECT_FALSE(errors[2]);
    EXPECT_EQ(stored_identifiers(),
              (std::vector<std::string>{identifier_to_string(p->identifier), identifier_to_string(q->identifier)}));
    EXPECT_THROW(folder()->get_currentsnapshot_pathstate("u"), NotFound);
    EXPECT_EQ(folder()->get_currentsnapshot_pathstate("q"), state(3));
    EXPECT_TRUE(folder()->list_conflicts_for("q").empty()) << "the resolution ends the conflict";
}

TEST_F(LocalSnapshotStoreTest, deleting_the_oldest_rewires_its_child_to_the_remote_snapshot) {
    auto a = local("f");
    folder()->store_local_snapshot(*a, state(1));
    auto b = local("f", {a});
    folder()->store_local_snapshot(*b, state(2));
    auto r = remote_snapshot("f", "alice", 1);

    // The remote snapshot takes A's place as parent of B, in the rows and also in the live object
    // b, which is why b can be checked without loading it again.
    folder()->delete_local_snapshot(*a, r);
    EXPECT_EQ(stored_identifiers(), std::vector<std::string>{identifier_to_string(b->identifier)});
    EXPECT_EQ(parent_rows(*b), (std::vector<ParentRowText>{{0, 0, r.capability.danger_real_capability_string()}}));
    EXPECT_TRUE(b->parents_local.empty());
    ASSERT_FALSE(b->parents_remote.empty());
    EXPECT_EQ(b->parents_remote.back(), r.capability);
    // The join counts only entries whose snapshot still has a row, so the 2 are the mtime and
    // ctime of B, which survive the removal of A.
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_snapshot_metadata m JOIN local_snapshots s "
                    "ON m.snapshot_identifier = s.identifier"),
              2);

    auto leaf = folder()->get_local_snapshot("f");
    EXPECT_EQ(leaf, b);

    auto r2 = remote_snapshot("f", "alice", 2);
    // B has become the oldest and is also the leaf, so nothing is left to rewire and the path
    // itself disappears from the listings.
    folder()->delete_local_snapshot(*b, r2);
    EXPECT_TRUE(stored_identifiers().empty());
    EXPECT_THROW(folder()->get_local_snapshot("f"), NotFound);
    EXPECT_TRUE(folder()->get_all_localsnapshot_paths().empty());
    EXPECT_THROW(folder()->delete_local_snapshot(*b, r2), NotFound);
}

TEST_F(LocalSnapshotStoreTest, deleting_an_unknown_snapshot_names_it) {
    auto a = local("f");
    folder()->store_local_snapshot(*a, state(1));
    // Shares its path with A but was never stored, which shows that the identifier decides what is
    // deleted and not the path.
    auto stranger = local("f");
    try {
        folder()->delete_local_snapshot(*stranger, remote_snapshot("f", "alice", 1));
        FAIL() << "expected NotFound";
    } catch (const NotFound& e) {
        EXPECT_EQ(std::string(e.what()),
                  fmt::format("No such snapshot '{}' for 'f'", identifier_to_string(stranger->identifier)));
    }
    EXPECT_EQ(stored_identifiers().size(), 1u);
}

TEST_F(LocalSnapshotStoreTest, deletion_snapshot_and_metadata_types_round_trip) {
    std::string id;
    {
        // Having no content path is what makes this a deletion. The metadata mixes integers, text
        // and a fraction to cover each kind of value on its way through the table.
        auto d = std::make_shared<LocalSnapshot>(
            "gone", author_, nlohmann::ordered_json{{"mtime", 7}, {"ctime", 8}, {"note", "text"}, {"ratio", 0.5}},
            std::nullopt);
        folder()->store_local_snapshot(*d, std::nullopt);
        id = identifier_to_string(d->identifier);
    }
    auto rebuilt = folder()->get_local_snapshot("gone");
    EXPECT_TRUE(rebuilt->is_delete());
    // An ordered_json compares its keys in sequence, so their order has to survive the round trip
    // too.
    EXPECT_EQ(rebuilt->metadata,
              (nlohmann::ordered_json{{"mtime", 7}, {"ctime", 8}, {"note", "text"}, {"ratio", 0.5}}));
    // The comparison above would accept 7.0 for 7, so the integer type needs a check of its own.
    EXPECT_TRUE(rebuilt->metadata["mtime"].is_number_integer());
    // A store without a path state still records one: reading it gives the default value and does
    // not throw NotFound.
    EXPECT_EQ(folder()->get_currentsnapshot_pathstate("gone"), fs::PathState{});
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_snapshot_metadata WHERE key='mtime' AND typeof(value)='integer'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_snapshots WHERE content_path IS NULL"), 1);
}

TEST_F(LocalSnapshotStoreTest, long_chain_is_rebuilt) {
    constexpr int length = 3000;
    std::string leaf_id;
    {
        // The inner form lets one transaction store the whole chain.
        folder()->database().with_cursor("store_chain", [&](Cursor& c) {
            std::shared_ptr<LocalSnapshot> previous;
            // Each snapshot names the one stored just before it and the first names none, so every
            // store meets the parent rule.
            for (int i = 0; i < length; ++i) {
                auto s = previous ? local("long", {previous}) : local("long");
                folder()->store_local_snapshot(c, *s, state(i));
                previous = s;
            }
            // Taken while the leaf is alive. When previous goes, the test holds nothing of the
            // chain, and the load below has to work from rows.
            leaf_id = identifier_to_string(previous->identifier);
        });
    }
    auto leaf = folder()->get_local_snapshot("long");
    EXPECT_EQ(identifier_to_string(leaf->identifier), leaf_id);
    // Starts at 1 for the leaf and adds one for each step to a parent, so 2999 steps make 3000.
    int depth = 1;
    for (auto s = leaf; !s->parents_local.empty(); s = s->parents_local[0]) ++depth;
    EXPECT_EQ(depth, length);
}

TEST_F(LocalSnapshotStoreTest, chain_with_two_leaves_is_reported) {
    auto a = local("f");
    folder()->store_local_snapshot(*a, state(1));
    auto b = local("f", {a});
    folder()->store_local_snapshot(*b, state(2));
    auto c = local("f", {a});  // names a stored snapshot that is not the leaf
    // Accepted because A is a stored parent of f; the rule does not ask for the leaf. B and C now
    // both lack a child, and only loading notices that there are two leaves.
    folder()->store_local_snapshot(*c, state(3));
    try {
        folder()->get_local_snapshot("f");
        FAIL() << "expected InconsistentLocalSnapshots";
    } catch (const InconsistentLocalSnapshots& e) {
        std::string text = e.what();
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(text.rfind("Database state inconsistent when loading local snapshot.  Leaf candidates: ", 0), 0u);
        EXPECT_NE(text.find(identifier_to_string(b->identifier)), std::string::npos);
        EXPECT_NE(text.find(identifier_to_string(c->identifier)), std::string::npos);
    }
}

TEST_F(LocalSnapshotStoreTest, delete_all_for_a_relpath) {
    auto a = local("f");
    folder()->store_local_snapshot(*a, state(1));
    folder()->store_local_snapshot(*local("f", {a}), state(2));
    folder()->store_local_snapshot(*local("g"), state(3));
    folder()->delete_all_local_snapshots_for("f");
    EXPECT_EQ(folder()->get_all_localsnapshot_paths(), std::set<std::string>{"g"});
    EXPECT_THROW(folder()->get_local_snapshot("f"), NotFound);
    // A snapshot without parents is accepted again only because no snapshot of f remains;
    // otherwise it would be refused with LocalSnapshotRequiresParent.
    folder()->store_local_snapshot(*local("f"), state(4));
    EXPECT_NO_THROW(folder()->get_local_snapshot("f")) << "left-over parent rows are never seen";
}

}  // namespace
}  // namespace cedar::config
