/*
 * Checks the JSON writers against nlohmann's own output and against literal texts, in the spaced
 * and the indented layout. The damaged texts feed two tests: one expects replacement characters
 * exactly where nlohmann puts them, the other expects an exception.
 */
#include "text/json_text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace cedar::text {
namespace {

using namespace std::string_literals;
using ojson = nlohmann::ordered_json;

// Texts with invalid parts in different places; nlohmann's own writer, which the command line
// and the API used before, is the reference for where the replacement characters go.
const std::vector<std::string>& damaged_texts() {
    // Some literals are split, as before "b" and "A", because a hex escape would otherwise swallow
    // the hex digits that follow it.
    static const std::vector<std::string> texts{
        "a\xc0\xaf" "b"s, "\xe0\x80\xaf"s, "\xed\xa0\x80"s, "\xf4\x90\x80\x80"s, "x\xc3"s, "\x80\x80"s,
        "\xf0\x9f\x98" "A"s, "\xe2\x82\xac\xe2\x82"s, "Zo\xc3\xab\xff\xe6\x97\xa5"s, "\xf0\x9f\x98\x80\xc3(x"s,
    };
    return texts;
}

TEST(JsonText, replaces_invalid_utf8_where_nlohmann_does_in_both_modes) {
    for (const auto& text : damaged_texts()) {
        // The damage sits in the key and in the value, so both paths of the writer are compared.
        const ojson value{{"k" + text, text}};
        for (auto non_ascii : {NonAscii::escaped, NonAscii::as_is}) {
            const bool ensure_ascii = non_ascii == NonAscii::escaped;
            EXPECT_EQ(json_text_indented(value, {non_ascii}),
                      value.dump(4, ' ', ensure_ascii, ojson::error_handler_t::replace))
                << ::testing::PrintToString(text);
        }
    }
}

TEST(JsonText, refuses_invalid_utf8_when_asked_anywhere_in_the_value) {
    const JsonTextOptions refuse{NonAscii::escaped, InvalidUtf8::refuse};
    for (const auto& text : damaged_texts()) {
        // The bad text is a value nested in an object in an array here, and a key below.
        EXPECT_THROW(json_text_spaced(ojson::array({1, ojson{{"a", text}}}), refuse), std::invalid_argument)
            << ::testing::PrintToString(text);
        EXPECT_THROW(json_text_spaced(ojson{{text, 1}}, refuse), std::invalid_argument);
    }
    // U+10FFFF, the last code point, must still pass: less 0x10000 it is 0xFFFFF, which splits
    // into the surrogates dbff and dfff.
    EXPECT_EQ(json_text_spaced(ojson("\xf4\x8f\xbf\xbf"), refuse), R"("\udbff\udfff")");
}

TEST(JsonText, writes_characters_outside_ascii_as_themselves_when_asked) {
    const ojson value{{"n\xc3\xa4me", "Zo\xc3\xab \xf0\x9f\x98\x80\x7f\x01\n\""}};
    EXPECT_EQ(json_text_spaced(value, {NonAscii::as_is}),
              "{\"n\xc3\xa4me\": \"Zo\xc3\xab \xf0\x9f\x98\x80\x7f\\u0001\\n\\\"\"}");
    EXPECT_EQ(json_text_spaced(value), R"({"n\u00e4me": "Zo\u00eb \ud83d\ude00\u007f\u0001\n\""})");
}

TEST(JsonText, indents_four_spaces_a_level_with_empty_containers_on_one_line) {
    // "b" stands before "a" to show that insertion order is kept, and 3.0 must not shrink to 3.
    const ojson value{{"b", 1.5},   {"a", {1, ojson::object(), ojson::array()}},
                      {"c", ojson{{"d", nullptr}, {"e", ojson::array({true})}}}, {"f", 3.0}};
    const std::string expected = R"({
    "b": 1.5,
    "a": [
        1,
        {},
        []
    ],
    "c": {
        "d": null,
        "e": [
            true
        ]
    },
    "f": 3.0
})";
    EXPECT_EQ(json_text_indented(value), expected);
    EXPECT_EQ(json_text_spaced(value), R"({"b": 1.5, "a": [1, {}, []], "c": {"d": null, "e": [true]}, "f": 3.0})");
    EXPECT_EQ(json_text_indented(ojson::object()), "{}");
    EXPECT_EQ(json_text_indented(ojson("x")), R"("x")");
}

}  // namespace
}  // namespace cedar::text
