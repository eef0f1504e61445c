// Ignore patterns: a table of patterns against relpaths, the lines that cannot be patterns (with
// their line numbers), the order in which rules decide, that matching stays linear on the
// inputs that make a backtracking matcher take exponential time, and when the folder's file is
// read again.
#include "engine/ignore_rules.h"

#include "engine/folder_ignores.h"
#include "support/files.h"

#include "../config/temp_dir.h"
#include "recording_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cedar::engine {
namespace {

TEST(IgnorePattern, matches_the_table_of_patterns_and_paths) {
    struct Case {
        std::string pattern;
        std::string relpath;
        bool is_dir;
        bool matches;
    };
    const std::vector<Case> cases{
        // Unanchored: the last component, at any depth.
        {"*.o", "main.o", false, true},
        {"*.o", "src/lib/main.o", false, true},
        {"*.o", "main.oo", false, false},
        {"*.o", "o", false, false},
        {"notes", "a/b/notes", false, true},
        {"notes", "a/notes/b", false, false},
        {"lib*", "src/library", true, true},
        {"?.txt", "a.txt", false, true},
        {"?.txt", "ab.txt", false, false},
        {"?", "\xc3\xa9", false, true},  // one character, two bytes
        // Anchored: a leading or middle "/" ties the pattern to the top.
        {"/build", "build", true, true},
        {"/build", "src/build", true, false},
        {"doc/*.html", "doc/index.html", false, true},
        {"doc/*.html", "src/doc/index.html", false, false},
        {"doc/*.html", "doc/api/index.html", false, false},
        {"/*.c", "x.c", false, true},
        {"/*.c", "d/x.c", false, false},
        // "**" as a whole component.
        {"**/cache", "cache", true, true},
        {"**/cache", "a/b/cache", true, true},
        {"**/a/b", "x/a/b", false, true},
        {"a/**/b", "a/b", false, true},
        {"a/**/b", "a/x/y/b", false, true},
        {"a/**/b", "a/xb", false, false},
        {"a/**/b", "ab/b", false, false},
        {"logs/**", "logs/2024/jan.log", false, true},
        {"logs/**", "logs", true, false},
        {"logs/**", "other/logs/x", false, false},
        {"a**b", "axyb", false, true},  // a plain star elsewhere
        {"a**b", "ax/yb", false, false},
        // Directories only.
        {"out/", "out", true, true},
        {"out/", "out", false, false},
        {"out/", "x/out", true, true},
        {"a/out/", "a/out", true, true},
        // Character classes.
        {"[abc].txt", "b.txt", false, true},
        {"[abc].txt", "d.txt", false, false},
        {"[a-c]x", "cx", false, true},
        {"[!a-c]x", "cx", false, false},
        {"[^a-c]x", "dx", false, true},
        {"[]]", "]", false, true},
        {"[a-]", "-", false, true},
        {"[[:digit:]][[:alpha:]]", "7q", false, true},
        {"[[:digit:]]", "x", false, false},
        {"a[/]b", "a/b", false, false},  // "/" is never in a set
        {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", false, true},
        // Escapes and spaces.
        {"\\*", "*", false, true},
        {"\\*", "x", false, false},
        {"\\#notes", "#notes", false, true},
        {"\\!important", "!important", false, true},
        {"trailing  ", "trailing", false, true},
        {"space\\ ", "space ", false, true},
        {"space\\ ", "space", false, false},
        {"a\\[b]", "a[b]", false, true},
        {"with\r", "with", false, true},
    };
    for (const auto& c : cases) {
        auto pattern = IgnorePattern::parse(c.pattern);
        ASSERT_TRUE(pattern) << c.pattern;
        EXPECT_EQ(pattern->matches(c.relpath, c.is_dir), c.matches)
            << "'" << c.pattern << "' on '" << c.relpath << "'";
        // The walk's form (directory and name apart) agrees with the whole relpath's.
        const auto slash = c.relpath.rfind('/');
        std::string scratch;
        const auto directory = slash == std::string::npos ? std::string() : c.relpath.substr(0, slash);
        const auto name = slash == std::string::npos ? c.relpath : c.relpath.substr(slash + 1);
        EXPECT_EQ(pattern->matches(directory, name, c.is_dir, scratch), c.matches)
            << c.pattern << " " << c.relpath;
    }
}

TEST(IgnorePattern, reads_comments_blank_lines_and_negation) {
    EXPECT_FALSE(IgnorePattern::parse(""));
    EXPECT_FALSE(IgnorePattern::parse("   "));
    EXPECT_FALSE(IgnorePattern::parse("# a comment"));
    auto negated = IgnorePattern::parse("!keep.o");
    ASSERT_TRUE(negated);
    EXPECT_TRUE(negated->negated());
    EXPECT_TRUE(negated->matches("keep.o", false));
}

TEST(IgnorePattern, lines_that_are_no_pattern_are_reported_with_their_number_and_the_rest_is_used) {
    const std::string text =
        "*.o\n"
        "[abc\n"
        "# fine\n"
        "ends\\\n"
        "[z-a]\n"
        "[[:nope:]]\n"
        "!\n"
        "\xff\xfe\n"
        "/\n"
        "build/";
    auto parsed = parse_ignore_file(text);
    ASSERT_EQ(parsed.patterns.size(), 2u);
    EXPECT_EQ(parsed.patterns[0].line, 1u);
    EXPECT_EQ(parsed.patterns[1].line, 10u);
    struct Expected {
        std::size_t line;
        std::string reason;
    };
    const std::vector<Expected> expected{
        {2, "a '[' is not closed"},      {4, "the pattern ends with a lone backslash"},
        {5, "the range 'z-a' is empty"}, {6, "'[:nope:]' is not a known class"},
        {7, "the pattern is empty"},     {8, "the line is not valid UTF-8"},
        {9, "the pattern is empty"},
    };
    ASSERT_EQ(parsed.errors.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(parsed.errors[i].line, expected[i].line);
        EXPECT_EQ(parsed.errors[i].reason, expected[i].reason);
    }
    // Shown as text that can go into JSON.
    EXPECT_EQ(parsed.errors[5].text, "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_THROW(IgnorePattern::parse(std::string(IgnorePattern::max_pattern_length + 1, 'a')),
                 IgnoreSyntaxError);
}

TEST(IgnorePattern, stars_against_a_long_near_miss_take_linear_time) {
    // A backtracking matcher tries every way of splitting the text among the stars: with 30
    // stars and 200 characters that never ends. Here it is one pass.
    std::string pattern;
    for (int i = 0; i < 30; ++i) pattern += "*a";
    pattern += "b";
    const std::string text(200, 'a');
    EXPECT_FALSE(IgnorePattern::parse(pattern)->matches(text, false));
    std::string deep_pattern;
    for (int i = 0; i < 30; ++i) deep_pattern += "**/a/";
    deep_pattern += "b";
    std::string deep_text;
    for (int i = 0; i < 100; ++i) deep_text += "a/";
    deep_text += "c";
    EXPECT_FALSE(IgnorePattern::parse(deep_pattern)->matches(deep_text, false));
}

TEST(IgnoreRules, the_last_matching_line_decides_and_an_ignored_directory_holds_everything_below) {
    IgnoreRules rules("*.log\n!keep.log\nbuild/\n!build/wanted.o\n");
    struct Case {
        std::string relpath;
        bool ignored;
        std::string pattern;  // the deciding rule, "" for none
        std::optional<std::string> below;
    };
    const std::vector<Case> cases{
        {"debug.log", true, "*.log", std::nullopt},
        {"logs/keep.log", false, "!keep.log", std::nullopt},
        {"build/wanted.o", true, "build/", "build"},
        {"src/build/x/y.c", true, "build/", "src/build"},
        {"src/main.c", false, "", std::nullopt},
        {"notes.txt.swp", true, "*.swp", std::nullopt},  // built-in
        {"a/4913", true, "4913", std::nullopt},
    };
    for (const auto& c : cases) {
        auto decision = rules.decide(c.relpath, false, Tracked::no);
        EXPECT_EQ(decision.ignored, c.ignored) << c.relpath;
        EXPECT_EQ(decision.rule ? decision.rule->pattern : "", c.pattern) << c.relpath;
        EXPECT_EQ(decision.below, c.below) << c.relpath;
    }
    const auto decided = rules.decide("debug.log", false, Tracked::no);
    EXPECT_EQ(decided.rule->source, IgnoreRule::Source::file);
    EXPECT_EQ(decided.rule->line, 1u);
}

TEST(IgnoreRules, the_engine_names_and_the_ignore_file_itself_are_beyond_the_file) {
    IgnoreRules rules("*\n!*.snaptmp\n!*.conflict-*\n");
    // The file cannot ignore itself, nor re-include the engine's own files.
    EXPECT_FALSE(rules.decide(".cedarignore", false, Tracked::no).ignored);
    EXPECT_TRUE(rules.decide("sub/.cedarignore", false, Tracked::no).ignored);
    EXPECT_TRUE(rules.decide("a.txt.0123456789abcdef.snaptmp", false, Tracked::no).ignored);
    EXPECT_EQ(rules.decide("0123456789abcdef.snaptmp", false, Tracked::no).rule->source,
              IgnoreRule::Source::engine);
    EXPECT_EQ(rules.decide("a.txt.conflict-laptop", false, Tracked::no).rule->source,
              IgnoreRule::Source::engine);
    // A conflict file a resolution kept is an ordinary file: the file's patterns decide.
    IgnoreRules plain("");
    EXPECT_FALSE(plain.decide("a.txt.conflict-laptop", false, Tracked::yes).ignored);
    // A built-in pattern can be re-included.
    IgnoreRules reinclude("!*.tmp\n");
    EXPECT_FALSE(reinclude.decide("data.tmp", false, Tracked::no).ignored);
    EXPECT_TRUE(plain.decide("data.tmp", false, Tracked::no).ignored);
}

TEST(FolderIgnores, reads_the_file_again_only_when_it_changed_and_never_through_a_link) {
    testing::TempDir dir;
    testing::RecordingStatus status;
    FolderIgnores ignores(dir.path(), status::FolderStatus("f", status));
    auto ignored = [&](const std::string& relpath) {
        return ignores.rules()->decide(relpath, false, Tracked::no).ignored;
    };

    EXPECT_TRUE(ignores.refresh());
    EXPECT_FALSE(ignores.refresh());
    EXPECT_FALSE(ignored("a.dat"));

    testing::write_file(dir.path() / ".cedarignore", "*.dat\n[bad\n");
    EXPECT_TRUE(ignores.refresh());
    EXPECT_TRUE(ignored("a.dat"));
    EXPECT_FALSE(ignores.refresh()) << "an unchanged file is not read again";
    EXPECT_EQ(status.errors(),
              std::vector<std::string>{"Ignoring line 2 of .cedarignore ('[bad'): a '[' is not closed"});

    // A link is not followed, even to a file inside the folder: only the built-in rules hold.
    testing::write_file(dir.path() / "elsewhere", "*\n");
    std::filesystem::remove(dir.path() / ".cedarignore");
    std::filesystem::create_symlink("elsewhere", dir.path() / ".cedarignore");
    const auto generation = ignores.generation();
    EXPECT_TRUE(ignores.refresh());
    EXPECT_GT(ignores.generation(), generation);
    EXPECT_FALSE(ignored("a.dat"));
    EXPECT_TRUE(ignored("a.swp"));
    EXPECT_EQ(ignores.file_problem(), "it is not a regular file");

    std::filesystem::remove(dir.path() / ".cedarignore");
    EXPECT_TRUE(ignores.refresh());
    EXPECT_FALSE(ignores.file_problem());
    EXPECT_FALSE(ignores.file_read());
}

}  // namespace
}  // namespace cedar::engine
