// grove.cfg as the daemon and the node read it: the INI rules, the one number rule, and what
// each of them does with a missing value.
#include "grid/grove_config.h"

#include "config/temp_dir.h"
#include "fs/files.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cedar::grid {
namespace {

// The text becomes the whole file, so a second call on the same directory replaces the earlier
// settings instead of adding to them; the last test relies on this.
void write_config(const cedar::testing::TempDir& node, const std::string& text) {
    fs::write_file_atomically(node / grove_config_file_name, text, std::filesystem::perms::owner_all);
}

// Returns the message of a runtime_error, or "accepted" when the read succeeds. That word matches
// none of the expected messages, so a config that is wrongly accepted fails the search for its
// error. Other exception types pass through and fail the test.
std::string error_of(const std::function<void()>& read) {
    try {
        read();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "accepted";
}

TEST(GroveConfig, happy_shares_comes_from_the_last_client_section_value) {
    struct Case {
        std::string name;
        std::string text;
        std::uint32_t happy;
    };
    // The cases fix the precedence: with 1 in the first [client] section and 5 in a later one the
    // answer is 5, while the 9 under [node] is never considered. A trailing "; wanted" is dropped
    // before the number is read.
    const std::vector<Case> cases = {
        {"plain", "[client]\nshares.happy = 7\n", 7},
        {"byte-order mark", "\xEF\xBB\xBF[client]\nshares.happy = 3\n", 3},
        {"repeated option", "[client]\nshares.happy = 1\nshares.happy = 4\n", 4},
        {"repeated section", "[client]\nshares.happy = 1\n[node]\nweb.port = 3456\n[client]\nshares.happy = 5\n", 5},
        {"other sections ignored", "[node]\nshares.happy = 9\n[client]\nshares.happy=2\n", 2},
        {"comments", "# node\n; settings\n[client]\nshares.happy = 6 ; wanted\n", 6},
        {"the largest", "[client]\nshares.happy = 256\n", 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cedar::testing::TempDir node;
        write_config(node, c.text);
        EXPECT_EQ(read_happy_shares(node.path()), c.happy);
        // Both readers get the same file and must agree, or the daemon and the node would work
        // with different values.
        EXPECT_EQ(read_grove_config(node.path()).shares_happy, c.happy);
    }
}

TEST(GroveConfig, a_missing_file_or_a_missing_or_bad_value_fails) {
    struct Case {
        std::string name;
        // nullopt means that no file is written at all, which is a different failure from a file
        // without the option.
        std::optional<std::string> text;
        std::string error;
    };
    // The errors are fragments, searched for within the full message. 257 is the counterpart of
    // the accepted 256 above: the upper bound is inclusive. Signs are refused even where the value
    // would be in range, as with +2.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, "cannot read"},
        {"no client section", "[node]\nservers = 3\n", "no option \"shares.happy\""},
        {"no option", "[client]\nshares.needed = 1\n", "no option \"shares.happy\""},
        {"not an integer", "[client]\nshares.happy = two\n", "\"shares.happy\" is not an integer from 0 to 256: 'two'"},
        {"a fraction", "[client]\nshares.happy = 2.5\n", "not an integer"},
        {"a minus sign", "[client]\nshares.happy = -1\n", "not an integer"},
        {"a plus sign", "[client]\nshares.happy = +2\n", "not an integer"},
        {"two numbers", "[client]\nshares.happy = 2 3\n", "not an integer"},
        {"too large", "[client]\nshares.happy = 257\n", "not an integer from 0 to 256"},
        {"syntax error", "[client\nshares.happy = 2\n", "syntax error on line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cedar::testing::TempDir node;
        if (c.text) {
            write_config(node, *c.text);
        }
        auto error = error_of([&] { read_happy_shares(node.path()); });
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(GroveConfig, the_node_reads_what_it_wrote_and_defaults_only_what_is_missing) {
    cedar::testing::TempDir node;
    // The values are given by position, so they follow the order in which GroveConfig declares its
    // fields. All the numbers differ, so two options swapped in writing or reading would show.
    GroveConfig written{3456, 4, 2, 3, 5, 1000, StorageBackend::rados, "/etc/ceph/grid.conf", "grove", "gateway-1",
                        "[fd00::1]:8443"};
    write_grove_config(node.path(), written);
    auto read = read_grove_config(node.path());
    EXPECT_EQ(read.backend, StorageBackend::rados);
    EXPECT_EQ(read.ceph_conf, "/etc/ceph/grid.conf");
    EXPECT_EQ(read.pool, "grove");
    EXPECT_EQ(read.ceph_user, "gateway-1");
    EXPECT_EQ(read.port, 3456);
    EXPECT_EQ(read.servers, 4u);
    EXPECT_EQ(read.shares_needed, 2u);
    EXPECT_EQ(read.shares_happy, 3u);
    EXPECT_EQ(read.shares_total, 5u);
    EXPECT_EQ(read.upload_limit, 1000u);
    EXPECT_EQ(read.listen, "[fd00::1]:8443");

    // A single option in the file: the node falls back to its defaults for the rest, including the
    // missing shares.happy that read_happy_shares refuses.
    write_config(node, "[node]\nservers = 2\n");
    read = read_grove_config(node.path());
    EXPECT_EQ(read.servers, 2u);
    EXPECT_EQ(read.shares_happy, GroveConfig{}.shares_happy);
    EXPECT_EQ(read.upload_limit, GroveConfig{}.upload_limit);
    EXPECT_EQ(read.listen, "");
    EXPECT_EQ(read.backend, StorageBackend::local);

    // The node refuses by the daemon's rule, and checks its own ranges too.
    write_config(node, "[node]\nweb.port = +80\n");
    EXPECT_NE(error_of([&] { read_grove_config(node.path()); }).find("\"web.port\" is not an integer"),
              std::string::npos);
    // One past the largest port, 65535.
    write_config(node, "[node]\nweb.port = 65536\n");
    EXPECT_NE(error_of([&] { read_grove_config(node.path()); }).find("from 0 to 65535"), std::string::npos);
    // Both numbers are well formed; what fails is their relation, since 2 needed shares cannot
    // come out of a total of 1.
    write_config(node, "[client]\nshares.needed = 2\nshares.total = 1\n");
    EXPECT_NE(error_of([&] { read_grove_config(node.path()); }).find("between 1 and shares.total"),
              std::string::npos);
    // The rados backend needs both options, so naming the configuration file without a pool is
    // refused.
    write_config(node, "[storage]\nbackend = rados\nceph.conf = /etc/ceph/ceph.conf\n");
    EXPECT_NE(error_of([&] { read_grove_config(node.path()); }).find("needs \"ceph.conf\" and \"ceph.pool\""),
              std::string::npos);
    write_config(node, "[storage]\nbackend = tape\n");
    EXPECT_NE(error_of([&] { read_grove_config(node.path()); }).find("unknown storage backend 'tape'"),
              std::string::npos);
}

}  // namespace
}  // namespace cedar::grid
