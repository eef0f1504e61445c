// The ancestry index on its own: entries found again after the table has grown many times,
// parent links that survive later additions, and the text kept only while an entry is named.
#include "engine/ancestry_index.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "config/folder_fixture.h"

namespace cedar::engine {
namespace {

std::string text(int n) { return testing::chk_cap(n, 100 + n, grid::Directory::yes).danger_real_capability_string(); }

TEST(AncestryIndexTest, a_long_chain_read_in_any_order_keeps_every_link) {
    // Each version names the one before it, as a file's history does; read newest first, as
    // a walk from a new snapshot meets them.
    constexpr int count = 5000;
    AncestryIndex index;
    for (int n = count - 1; n >= 0; --n) {
        const auto entry = index.intern(text(n));
        std::vector<std::string> parents;
        if (n > 0) parents.push_back(text(n - 1));
        index.set_read(entry, parents, n % 2 ? AncestryIndex::State::whole : AncestryIndex::State::partial);
    }
    EXPECT_EQ(index.read_count(), static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) {
        const auto found = index.find(AncestryIndex::key_of(text(n)));
        ASSERT_TRUE(found) << n;
        EXPECT_EQ(index.state(*found), n % 2 ? AncestryIndex::State::whole : AncestryIndex::State::partial);
        const auto parents = index.parents(*found);
        if (n == 0) {
            EXPECT_TRUE(parents.empty());
        } else {
            ASSERT_EQ(parents.size(), 1u) << n;
            EXPECT_EQ(index.key(parents[0]), AncestryIndex::key_of(text(n - 1))) << n;
        }
    }
    EXPECT_FALSE(index.find(AncestryIndex::key_of(text(count))));
}

TEST(AncestryIndexTest, a_named_entry_keeps_its_capability_until_it_is_read) {
    AncestryIndex index;
    const auto child = index.intern(text(1));
    index.set_read(child, {text(2), text(3), text(2)}, AncestryIndex::State::partial);
    const auto parents = index.parents(child);
    ASSERT_EQ(parents.size(), 3u);
    EXPECT_EQ(parents[0], parents[2]) << "one entry per snapshot, however often it is named";
    EXPECT_FALSE(index.read(parents[0]));
    EXPECT_EQ(index.capability_of_named(parents[0]).danger_real_capability_string(), text(2));

    const auto parent = parents[0];
    index.set_read(parent, {}, AncestryIndex::State::partial);
    EXPECT_TRUE(index.read(parent));
    EXPECT_THROW(index.capability_of_named(parent), std::logic_error);
    // Read already: a second reading changes nothing, completing makes it whole.
    index.set_read(parent, {text(4)}, AncestryIndex::State::whole);
    EXPECT_TRUE(index.parents(parent).empty());
    index.complete(parent);
    EXPECT_EQ(index.state(parent), AncestryIndex::State::whole);
    EXPECT_EQ(index.read_count(), 2u);
}

}  // namespace
}  // namespace cedar::engine
