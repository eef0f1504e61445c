/*
 * Checks NFC normalization on composable, already normal and empty text, and that malformed UTF-8
 * throws instead of being repaired.
 */
#include "text/nfc.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace cedar::text {
namespace {

using namespace std::string_literals;

TEST(Nfc, composes_what_can_be_composed_and_keeps_the_rest) {
    EXPECT_EQ(normalize_nfc("Zoe\xcc\x88"), "Zo\xc3\xab");             // e + combining diaeresis
    EXPECT_EQ(normalize_nfc("\xe1\x84\x80\xe1\x85\xa1"), "\xea\xb0\x80");  // a Hangul syllable
    EXPECT_EQ(normalize_nfc("\xe2\x84\xab"), "\xc3\x85");               // the Angstrom sign
    // The s suffix keeps the zero byte inside the string; a plain literal would be cut off at it.
    EXPECT_EQ(normalize_nfc("a\0b"s), "a\0b"s);
    EXPECT_EQ(normalize_nfc(""), "");
}

TEST(Nfc, refuses_what_the_validator_refuses) {
    for (const auto& text : {"\xc0\xaf"s, "\xed\xa0\x80"s, "x\xc3"s, "\xf4\x90\x80\x80"s}) {
        EXPECT_THROW(normalize_nfc(text), std::invalid_argument) << ::testing::PrintToString(text);
    }
}

}  // namespace
}  // namespace cedar::text
