/*
 * Checks the base32 codec, netstrings and tagged hashes against shared reference vectors and
 * hand-picked edge cases. Encoding and decoding are tested in both directions, for lower-case
 * unpadded text and for upper-case padded text. The decoders must refuse any text the encoder
 * would not produce, so that a byte string has a single spelling in each form.
 */
#include "grid/base32.h"
#include "grid/hashutil.h"
#include "grid/netstring.h"
#include "vectors.h"

#include <gtest/gtest.h>

namespace cedar::grid {
namespace {

using testing::unhex;
using testing::vectors;

TEST(Base32, MatchesReferenceEncodingForEveryRemainder) {
    for (const auto& v : vectors()["base32"]) {
        const std::string bytes = unhex(v["bytes"]);
        SCOPED_TRACE(v["text"].get<std::string>());
        EXPECT_EQ(base32_encode(bytes), v["text"]);
        EXPECT_EQ(base32_decode(v["text"].get<std::string>()), bytes);
        EXPECT_EQ(base32_encode_padded_upper(bytes), v["padded_upper"]);
        EXPECT_EQ(base32_decode_padded_upper(v["padded_upper"].get<std::string>()), bytes);
    }
}

TEST(Base32, RefusesNonCanonicalText) {
    // The remainder is the length modulo 8. Each character holds 5 bits, so "ab" has 10: one byte
    // and 2 spare bits, which must be zero. The last value must therefore be a multiple of 4, as
    // in "ae", where e is 4.
    const char* refused[] = {
        "a",         // remainder 1
        "aaa",       // remainder 3
        "aaaaaa",    // remainder 6
        "ab",        // remainder 2: last value 1 is not a multiple of 4
        "aaab",      // remainder 4: not a multiple of 16
        "aaaab",     // remainder 5: not a multiple of 2
        "aaaaaab",   // remainder 7: not a multiple of 8
        "AE",        // upper case
        "a0", "a1", "a8", "a9", "a=", "ae======",
    };
    for (const char* text : refused) {
        EXPECT_FALSE(base32_decode(text)) << text;
    }
    const char* accepted[] = {"", "ae", "aaaq", "aaaac", "aaaaaai", "aaaaaaaa"};
    for (const char* text : accepted) {
        EXPECT_TRUE(base32_decode(text)) << text;
    }
    // 16 bytes are 128 bits, which take 26 characters with 2 bits spare; 32 bytes would need 52. A
    // final "b" sets a spare bit.
    EXPECT_TRUE(is_base32(std::string(26, 'a'), 16));
    EXPECT_FALSE(is_base32(std::string(26, 'a'), 32));
    EXPECT_FALSE(is_base32(std::string(25, 'a') + "b", 16));
}

TEST(Base32, PaddedUpperRefusesWrongPadding) {
    EXPECT_FALSE(base32_decode_padded_upper("ME"));            // padding missing
    EXPECT_FALSE(base32_decode_padded_upper("ME=============="));  // too much padding
    EXPECT_FALSE(base32_decode_padded_upper("me======"));      // lower case
    // M is 12 and E is 4, giving bits 01100 00100; the first eight are 0x61, "a".
    EXPECT_EQ(base32_decode_padded_upper("ME======"), "a");
}

TEST(HashUtil, NetstringAndTaggedHashMatchReference) {
    EXPECT_EQ(netstring("abc"), "3:abc,");
    EXPECT_EQ(netstring(""), "0:,");
    for (const auto& v : vectors()["tagged_hash"]) {
        const std::string digest = unhex(v["digest"]);
        EXPECT_EQ(tagged_hash(v["tag"].get<std::string>(), unhex(v["value"])), digest);
        // A shorter length must give a prefix of the full digest.
        EXPECT_EQ(tagged_hash(v["tag"].get<std::string>(), unhex(v["value"]), 16), digest.substr(0, 16));
    }
}

}  // namespace
}  // namespace cedar::grid
