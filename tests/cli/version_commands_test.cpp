// What `status` prints for conflicted files: whom each conflicts with and the command that
// resolves it, quoted so that it can be pasted into a shell.
#include "cli/version_commands.h"

#include <gtest/gtest.h>

namespace cedar::cli {
namespace {

using Json = nlohmann::ordered_json;

TEST(ConflictsText, shows_each_conflict_with_the_command_that_resolves_it) {
    EXPECT_EQ(conflicts_text("default", Json::object()), "");
    Json conflicts{{"notes.txt", {"bob"}}, {"it's a plan.txt", {"bob", "carol"}}};
    EXPECT_EQ(conflicts_text("My Folder", conflicts),
              "  conflicts:\n"
              "    notes.txt: conflicts with bob\n"
              "      resolve with: cedar-folder resolve --folder 'My Folder' notes.txt --keep mine"
              "  (or --keep theirs, --keep both)\n"
              "    it's a plan.txt: conflicts with bob, carol\n"
              "      resolve with: cedar-folder resolve --folder 'My Folder' 'it'\\''s a plan.txt' --keep mine"
              "  (or --keep theirs, --keep both)\n");
}

TEST(ConflictsText, quotes_what_a_shell_would_split_or_expand) {
    const std::pair<std::string, std::string> cases[] = {
        {"docs/plan-2.txt", "docs/plan-2.txt"},
        {"", "''"},
        {"a b", "'a b'"},
        {"$HOME", "'$HOME'"},
        {"*.txt", "'*.txt'"},
        {"x;rm -rf y", "'x;rm -rf y'"},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(shell_quoted(text), quoted) << text;
}

}  // namespace
}  // namespace cedar::cli
