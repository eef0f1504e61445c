/*
 * Checks the two functions that append JSON to an answer built as text: strings must come out byte
 * for byte as nlohmann dumps them, and a stored value goes in verbatim, or is refused with an
 * exception when it does not parse.
 */
#include "grove/answer_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace cedar::grove {
namespace {

// The node's other answers are nlohmann dumps: a string written as text must read the same.
TEST(AnswerJson, StringsAreWrittenAsDumpWritesThem) {
    // The explicit length 12 keeps the nul byte and what follows it; a plain literal would end
    // there.
    const std::string cases[] = {
        "",
        "URI:CHK:abc:def:1:1:1024",
        "quote \" backslash \\ slash /",
        std::string("controls \b\f\n\r\t \x01\x1f \x7f end"),
        std::string("nul \0 inside", 12),
        "f\xc3\xbc/x \xe2\x82\xac \xf0\x9f\x98\x80",
        "\xc3\xbc first byte not ASCII",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        // The opening bracket shows that the call appends rather than overwrites.
        std::string out = "[";
        append_json_string(out, text);
        EXPECT_EQ(out, "[" + nlohmann::json(text).dump());
        EXPECT_EQ(nlohmann::json::parse(out + "]")[0], text);
    }
    std::string out = "kept";
    // 0xff never occurs in UTF-8, and 0xc3 lacks its second byte.
    EXPECT_THROW(append_json_string(out, "bad \xff byte"), nlohmann::json::type_error);
    EXPECT_THROW(append_json_string(out, "cut \xc3"), nlohmann::json::type_error);
}

TEST(AnswerJson, StoredValuesAreCopiedOnlyWhenTheyAreJson) {
    std::string out;
    append_json_value(out, R"({"linkcrtime":1.5,"linkmotime":2})");
    EXPECT_EQ(out, R"({"linkcrtime":1.5,"linkmotime":2})");
    for (const char* bad : {"", "{", R"({"a":1}x)", "{'a':1}"}) {
        EXPECT_THROW(append_json_value(out, bad), std::runtime_error) << bad;
    }
}

}  // namespace
}  // namespace cedar::grove
