// Name mangling: the fixed cases both ways, the failure with its exact text, and that
// demangling undoes mangling for random texts full of the characters that matter.
#include "engine/cedarpath.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace cedar::engine {
namespace {

// Pins the mapping between relpaths and mangled names, and the check a peer's relpath has to pass.
// Tables of fixed cases give the exact result of path2cedar and cedar2path, first for pairs that
// hold both ways, then for names that only cedar2path is given, including those it must reject
// with InvalidMangledPath. A last test sends random texts through both functions in turn. The
// tests share no state, so they can run in any order.
TEST(Cedarpath, mangles_and_demangles_the_fixed_cases) {
    struct Case {
        std::string relpath;
        std::string name;
    };
    // A slash becomes "@_" and an at sign is doubled; other bytes pass unchanged. Doubling keeps
    // "/" and "@_" apart: the first gives "@_", the second "@@_".
    std::vector<Case> cases{
        {"a/b@c", "a@_b@@c"},
        {"@/", "@@@_"},
        {"@_", "@@_"},
        {"@metadata", "@@metadata"},
        {"plain.txt", "plain.txt"},
        {"", ""},
        {"d\xc3\xa9j\xc3\xa0/\xe6\x97\xa5@x", "d\xc3\xa9j\xc3\xa0@_\xe6\x97\xa5@@x"},
        {"//", "@_@_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path2cedar(c.relpath), c.name) << c.relpath;
        EXPECT_EQ(cedar2path(c.name), c.relpath) << c.name;
    }
}

TEST(Cedarpath, a_lone_at_sign_at_the_end_or_before_a_line_break_stays) {
    struct Case {
        std::string name;
        std::string relpath;
    };
    // These names hold one way only, since mangling "a@" would give "a@@". Reading goes left to
    // right: in "@@@_@" the pair "@@" gives "@", then "@_" gives "/", and the last "@" has nothing
    // after it and stays.
    std::vector<Case> cases{
        {"a@", "a@"}, {"@", "@"}, {"a@\nb", "a@\nb"}, {"a@@@", "a@@"}, {"@@@_@", "@/@"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cedar2path(c.name), c.relpath) << c.name;
    }
}

TEST(Cedarpath, any_other_escape_fails_naming_the_sequence_and_the_name) {
    struct Case {
        std::string name;
        std::string sequence;
    };
    // A carriage return is no line break here, unlike the "\n" above. In "@@@/" the first two
    // signs are used up as a pair, so the sequence reported is "@/".
    std::vector<Case> cases{
        {"a@xb", "'@x'"},         {"@metadata", "'@m'"},
        {"ok@_then@\r", "'@\r'"}, {"a@\xc3\xa9", "'@\xc3\xa9'"},  // the whole character, not its first byte
        {"@@@/", "'@/'"},
    };
    for (const auto& c : cases) {
        try {
            cedar2path(c.name);
            ADD_FAILURE() << "accepted " << c.name;
        } catch (const InvalidMangledPath& error) {
            EXPECT_EQ(error.path(), c.name);
            EXPECT_EQ(error.sequence(), c.sequence);
        }
    }
    EXPECT_STREQ(InvalidMangledPath("a@xb", "'@x'").what(), "Invalid escape sequence \"'@x'\" in 'a@xb'.");
}

TEST(Cedarpath, a_peer_relpath_must_stay_inside_the_folder_and_not_too_deep) {
    // Gives a path of the wanted number of components: nested(3) is "d/d/f".
    auto nested = [](std::size_t components) {
        std::string path = "f";
        for (std::size_t i = 1; i < components; ++i) path = "d/" + path;
        return path;
    };
    // The deepest path still accepted stands here and one component more is refused below, which
    // fixes the limit from both sides.
    for (const auto& accepted : {std::string("a.txt"), std::string("a/b@c/d"), nested(max_peer_relpath_depth)}) {
        EXPECT_EQ(refusal_of_peer_relpath(accepted), std::nullopt) << accepted;
    }
    struct Case {
        std::string relpath;
        std::string reason;
    };
    const std::vector<Case> refused{
        {"../x", "is not inside the folder"},
        {"/etc/passwd", "is not inside the folder"},
        {"a//b", "is not inside the folder"},
        {"", "is not inside the folder"},
        {nested(max_peer_relpath_depth + 1), "has more than 128 components"},
        {nested(2000), "has more than 128 components"},
    };
    for (const auto& c : refused) {
        // Only the start of the path is printed, because nested(2000) is 3999 characters long.
        EXPECT_EQ(refusal_of_peer_relpath(c.relpath), c.reason) << c.relpath.substr(0, 40);
    }
}

TEST(Cedarpath, demangling_undoes_mangling_for_random_texts) {
    // "@_" and "@@" as single pieces make texts that already look mangled more frequent, and
    // "\xff", which is not valid UTF-8, shows that the round trip works on bytes.
    const std::vector<std::string> alphabet{"@",
                                            "/",
                                            "_",
                                            "\n",
                                            "\r",
                                            "a",
                                            "Z",
                                            ".",
                                            " ",
                                            "@_",
                                            "@@",
                                            "\xc3\xa9",
                                            "\xe2\x82\xac",
                                            "\xf0\x9f\x98\x80",
                                            "\xff"};
    // The fixed seed repeats the same texts on each run, so a failure can be reproduced.
    std::mt19937 random(20240314);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        // Zero to eleven pieces, so the empty text is drawn as well.
        auto length = random() % 12;
        for (unsigned i = 0; i < length; ++i) {
            text += alphabet[random() % alphabet.size()];
        }
        auto name = path2cedar(text);
        ASSERT_EQ(cedar2path(name), text) << "mangled as " << name;
        // No relpath can take the name of the metadata entry or its prefix.
        ASSERT_FALSE(name.starts_with("@m")) << text;
    }
}

}  // namespace
}  // namespace cedar::engine
