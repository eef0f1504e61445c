/*
 * Checks how the wanted number of storage servers is read from a node's `grove.cfg`. Each row of a
 * table is written into a fresh directory, the finder made for that directory is called, and its
 * number or its error text is compared with the row. The rows share no state, so they can be
 * reordered or extended freely.
 */
#include "daemon/grove_settings.h"

#include "config/temp_dir.h"
#include "fs/files.h"

#include <gtest/gtest.h>

#include <string>
#include <optional>
#include <vector>

namespace cedar::daemon {
namespace {

TEST(GroveSettings, happy_shares_comes_from_the_last_client_section_value) {
    struct Case {
        std::string name;
        std::string text;
        int happy;
    };
    // A later value replaces an earlier one, also across repeated sections: 1 and then 5 gives 5.
    // A trailing `; wanted` is cut off before the number is read.
    const std::vector<Case> cases = {
        {"plain", "[client]\nshares.happy = 7\n", 7},
        {"byte-order mark", "\xEF\xBB\xBF[client]\nshares.happy = 3\n", 3},
        {"repeated option", "[client]\nshares.happy = 1\nshares.happy = 4\n", 4},
        {"repeated section", "[client]\nshares.happy = 1\n[node]\nweb.port = 3456\n[client]\nshares.happy = 5\n", 5},
        {"other sections ignored", "[node]\nshares.happy = 9\n[client]\nshares.happy=2\n", 2},
        {"comments", "# node\n; settings\n[client]\nshares.happy = 6 ; wanted\n", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cedar::testing::TempDir node;
        fs::write_file_atomically(node / "grove.cfg", c.text, std::filesystem::perms::owner_all);
        EXPECT_EQ(happy_shares_finder(node.path())(), c.happy);
    }
}

TEST(GroveSettings, a_missing_file_or_a_missing_or_bad_value_fails) {
    struct Case {
        std::string name;
        std::optional<std::string> text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, "cannot read"},
        {"no client section", "[node]\nservers = 3\n", "no option \"shares.happy\""},
        {"no option", "[client]\nshares.needed = 1\n", "no option \"shares.happy\""},
        {"not an integer", "[client]\nshares.happy = two\n", "not an integer: 'two'"},
        {"a fraction", "[client]\nshares.happy = 2.5\n", "not an integer"},
        {"syntax error", "[client\nshares.happy = 2\n", "syntax error on line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cedar::testing::TempDir node;
        // A row without text writes no file at all, which is a different failure from a file that
        // lacks the option.
        if (c.text) {
            fs::write_file_atomically(node / "grove.cfg", *c.text, std::filesystem::perms::owner_all);
        }
        try {
            happy_shares_finder(node.path())();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            // A part of the message is enough, so a row need not know the path of the temporary
            // directory.
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace cedar::daemon
