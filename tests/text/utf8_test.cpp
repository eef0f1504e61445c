/*
 * Checks the UTF-8 validator on the boundaries of each sequence length, and the decoder one step
 * at a time. A step on malformed input still has a length, which tells how many bytes belong to
 * the damaged part.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cedar::text {
namespace {

using namespace std::string_literals;

TEST(Utf8, accepts_the_shortest_form_of_every_scalar_value_and_nothing_else) {
    const std::vector<std::string> valid{
        ""s, "plain"s, "a\0b"s,
        "\xc2\x80"s, "\xdf\xbf"s,                        // the two-byte range
        "\xe0\xa0\x80"s, "\xed\x9f\xbf"s, "\xee\x80\x80"s, "\xef\xbf\xbf"s,  // around the surrogates
        "\xf0\x90\x80\x80"s, "\xf4\x8f\xbf\xbf"s,        // the four-byte range, up to U+10FFFF
    };
    for (const auto& text : valid) {
        EXPECT_TRUE(is_valid_utf8(text)) << ::testing::PrintToString(text);
    }
    // An overlong form spends more bytes than its value needs: E0 9F BF would decode to U+07FF,
    // which fits in two bytes (DF BF).
    const std::vector<std::string> invalid{
        "a\xc0\xaf"s, "\xc1\xbf"s, "\xe0\x9f\xbf"s, "\xf0\x8f\xbf\xbf"s,  // overlong forms
        "\xed\xa0\x80"s, "\xed\xbf\xbf"s,                                // surrogates
        "\xf4\x90\x80\x80"s, "\xf5\x80\x80\x80"s, "\xff"s,                // above U+10FFFF
        "\x80"s, "x\xc3"s, "\xe2\x82"s, "\xc3(x"s, "ok\xe2\x82\xacok\xe2"s,  // cut short or lone
    };
    for (const auto& text : invalid) {
        EXPECT_FALSE(is_valid_utf8(text)) << ::testing::PrintToString(text);
    }
}

TEST(Utf8, a_step_reads_one_scalar_value_or_the_longest_start_that_could_have_been_one) {
    struct Case {
        std::string text;
        std::size_t position;
        Utf8Step expected;
    };
    // The length of an invalid step counts the bytes that could still have begun a valid sequence.
    // F0 9F 98 before "A" gives 3, so the next step would start at the "A"; ED A0 gives 1, because
    // A0 after ED could only lead to a surrogate.
    const std::vector<Case> cases{
        {"A", 0, {U'A', 1, true}},
        {"x\xc3\xab", 1, {U'\u00eb', 2, true}},
        {"\xe6\x97\xa5", 0, {U'\u65e5', 3, true}},
        {"\xf0\x9f\x98\x80", 0, {U'\U0001F600', 4, true}},
        {"\xf0\x9f\x98" "A", 0, {0, 3, false}},  // cut short by a byte that starts anew
        {"\xe0\x80\x80", 0, {0, 1, false}},      // E0 80 cannot start anything valid
        {"\xed\xa0\x80", 0, {0, 1, false}},
        {"\xe2\x82", 0, {0, 2, false}},          // the text ends inside the sequence
        {"\xbf", 0, {0, 1, false}},
    };
    for (const auto& c : cases) {
        const auto step = decode_utf8(c.text, c.position);
        EXPECT_EQ(step.valid, c.expected.valid) << ::testing::PrintToString(c.text);
        EXPECT_EQ(step.length, c.expected.length) << ::testing::PrintToString(c.text);
        // The code point matters only for a valid step; the zeros in the invalid rows are not
        // compared.
        if (c.expected.valid) {
            EXPECT_EQ(static_cast<unsigned>(step.code_point), static_cast<unsigned>(c.expected.code_point));
        }
    }
}

}  // namespace
}  // namespace cedar::text
