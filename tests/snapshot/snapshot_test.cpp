/*
 * Checks three things: the JSON text of a local snapshot with its parents, the text form of
 * identifiers, and the registry of live snapshots. The JSON test compares a child's text exactly,
 * parses it and serialises it again. The registry test compares counts with a starting value, so
 * snapshots already registered in the process do not disturb it.
 */
#include "snapshot/live_snapshots.h"
#include "snapshot/snapshot.h"

#include <gtest/gtest.h>

namespace cedar::snapshot {
namespace {

TEST(LocalSnapshotJson, RoundTripsTheLocalTree) {
    const auto author = create_local_author("alice");
    const auto cap = grid::make_lit_capability("x", grid::Directory::yes);
    // ordered_json keeps insertion order, so "mtime" stays ahead of "ctime"; sorted keys would
    // break the exact text comparison below.
    auto a = std::make_shared<LocalSnapshot>("f", author, nlohmann::ordered_json{{"mtime", 1}, {"ctime", 2}},
                                             "/stash/snapA");
    auto b = std::make_shared<LocalSnapshot>("f", author, nlohmann::ordered_json{{"mtime", 3}, {"ctime", 4}},
                                             std::nullopt, std::vector{a}, std::vector{cap});
    const std::string text = b->to_json();
    const auto a_id = identifier_to_string(a->identifier);
    const auto b_id = identifier_to_string(b->identifier);
    // The remote parent `cap` leaves no trace in the expected text, which is why parents_remote is
    // empty after reading back.
    EXPECT_EQ(text, R"({"relpath":"f","metadata":{"mtime":3,"ctime":4},"identifier":")" + b_id +
                        R"(","content_path":null,"parents_local":[{"relpath":"f","metadata":{"mtime":1,"ctime":2},)"
                        R"("identifier":")" + a_id + R"(","content_path":"/stash/snapA","parents_local":[]}]})");

    const auto other = create_local_author("bob");
    // The text carries no author: the one passed here is given to the parents too, hence bob's key
    // on a snapshot alice made.
    const auto back = LocalSnapshot::from_json(text, other);
    EXPECT_EQ(back->identifier, b->identifier);
    EXPECT_TRUE(back->is_delete());
    EXPECT_TRUE(back->parents_remote.empty());
    ASSERT_EQ(back->parents_local.size(), 1u);
    EXPECT_EQ(back->parents_local[0]->identifier, a->identifier);
    EXPECT_EQ(back->parents_local[0]->content_path, std::filesystem::path("/stash/snapA"));
    EXPECT_EQ(back->parents_local[0]->author.verify_key(), other.verify_key());
    EXPECT_EQ(back->to_json(), text);

    for (const char* bad : {"[]", "{", R"({"relpath":"f"})",
                            R"({"relpath":"f","metadata":{},"identifier":"nope","content_path":null,"parents_local":[]})"}) {
        EXPECT_THROW(LocalSnapshot::from_json(bad, author), std::invalid_argument) << bad;
    }
}

TEST(Identifier, CanonicalFormOnly) {
    const auto id = new_identifier();
    const auto text = identifier_to_string(id);
    EXPECT_EQ(parse_identifier(text), id);
    EXPECT_NE(new_identifier(), id);
    std::string upper = text;
    // Overwriting two characters guarantees upper-case letters, even when the random identifier
    // happens to begin with digits.
    upper[0] = 'A';
    upper[1] = 'B';
    for (const std::string& bad : {upper, "{" + text + "}", text.substr(1), std::string(36, '-')}) {
        EXPECT_THROW(parse_identifier(bad), std::invalid_argument) << bad;
    }
}

TEST(LiveSnapshots, HoldsOneObjectPerIdentifierWeakly) {
    const auto author = create_local_author("alice");
    auto snap = std::make_shared<LocalSnapshot>("f", author, nlohmann::ordered_json::object(), std::nullopt);
    const auto id = snap->identifier;
    const auto before = live_snapshot_count();
    register_live_snapshot(snap);
    register_live_snapshot(snap);
    EXPECT_EQ(find_live_snapshot(id), snap);
    EXPECT_EQ(live_snapshot_count(), before + 1);

    // Constructing a second object with a used identifier is allowed; only registering it while
    // `snap` lives throws.
    auto twin = std::make_shared<LocalSnapshot>("f", author, nlohmann::ordered_json::object(), std::nullopt,
                                                std::vector<std::shared_ptr<LocalSnapshot>>{},
                                                std::vector<grid::Capability>{}, id);
    EXPECT_THROW(register_live_snapshot(twin), std::logic_error);

    // Gone from the registry as it is destroyed, before anyone looks it up.
    snap.reset();
    // Counted ahead of the lookup, so an entry that only a lookup would clear still fails the
    // test.
    EXPECT_EQ(live_snapshot_count(), before);
    EXPECT_EQ(find_live_snapshot(id), nullptr);
    register_live_snapshot(twin);  // the identifier is free again
    EXPECT_EQ(find_live_snapshot(id), twin);
}

}  // namespace
}  // namespace cedar::snapshot
