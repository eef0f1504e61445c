// Which connection the server gives up to make room for a new one: never a trusted or busy
// one; an idle untrusted one, the longest idle first, preferring those with nothing unread, and
// of the new connection's own address when that address is over its budget.
#include "net/connection_admission.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace cedar::net {
namespace {

using Id = ConnectionAdmission::Id;

ConnectionAdmission::Limits limits(std::size_t max_connections, std::size_t max_untrusted,
                                   std::size_t per_address = 0) {
    return {max_connections, max_untrusted, per_address};
}

// Makes room for a connection from `address` and adds it, as the server does.
std::vector<Id> admit(ConnectionAdmission& admission, const std::string& address, std::set<Id> unread = {}) {
    auto closed = admission.make_room(address, [&](Id id) { return unread.count(id) > 0; });
    admission.add(address);
    return closed;
}

TEST(ConnectionAdmission, without_an_untrusted_budget_every_connection_is_trusted_and_none_is_closed) {
    ConnectionAdmission admission(limits(2, 0));
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(admit(admission, "127.0.0.1").empty());
    }
    EXPECT_EQ(admission.untrusted(), 0u);
    EXPECT_TRUE(admission.is_trusted(1));
}

TEST(ConnectionAdmission, a_full_untrusted_budget_gives_up_its_longest_idle_connection) {
    ConnectionAdmission admission(limits(10, 3));
    Id a = admission.add("x");
    Id b = admission.add("x");
    Id c = admission.add("x");
    EXPECT_FALSE(admission.is_trusted(a));
    // `a` is answering a request and `b` just finished one: `c` has been idle longest.
    admission.set_busy(a, true);
    admission.set_busy(b, true);
    admission.set_busy(b, false);
    EXPECT_EQ(admit(admission, "x"), std::vector<Id>{c});
    EXPECT_EQ(admission.untrusted(), 3u);
    // The trusted are no candidates and leave the budget.
    admission.trust(b);
    EXPECT_EQ(admission.untrusted(), 2u);
    EXPECT_TRUE(admit(admission, "x").empty());
    // A connection whose client has sent something unread goes only after the quiet ones.
    Id d = 4;  // added by the first admit
    EXPECT_EQ(admit(admission, "x", {d}), std::vector<Id>{5});
    EXPECT_EQ(admit(admission, "x", {d, 6}), std::vector<Id>{d});
}

TEST(ConnectionAdmission, an_address_over_its_budget_gives_up_its_own_connection_first) {
    ConnectionAdmission admission(limits(10, 4, 2));
    Id far = admission.add("10.0.0.1");
    Id near1 = admission.add("10.0.0.2");
    Id near2 = admission.add("10.0.0.2");
    EXPECT_EQ(admit(admission, "10.0.0.2"), std::vector<Id>{near1});
    EXPECT_EQ(admit(admission, "10.0.0.2"), std::vector<Id>{near2});
    // Another address under its own budget still finds room in the shared one.
    EXPECT_TRUE(admit(admission, "10.0.0.3").empty());
    EXPECT_EQ(admit(admission, "10.0.0.4"), std::vector<Id>{far});
}

TEST(ConnectionAdmission, at_the_connection_limit_an_untrusted_connection_makes_way_and_trusted_ones_do_not) {
    ConnectionAdmission admission(limits(3, 2));
    Id trusted1 = admission.add("x");
    admission.trust(trusted1);
    Id untrusted = admission.add("x");
    Id trusted2 = admission.add("x");
    admission.trust(trusted2);
    EXPECT_EQ(admit(admission, "x"), std::vector<Id>{untrusted});
    // Now three: two trusted and the newcomer, which is busy; nothing may be closed.
    admission.set_busy(4, true);
    EXPECT_TRUE(admit(admission, "x").empty());
    admission.remove(trusted1);
    admission.remove(trusted1);  // already gone: nothing changes
    EXPECT_EQ(admission.size(), 3u);
}

}  // namespace
}  // namespace cedar::net
