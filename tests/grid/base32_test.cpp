/*
 * Checks the two base32 forms, netstrings and the hash helpers against known answers. Expected
 * values come either from the shared vectors, whose hex fields are turned into raw bytes first, or
 * from literals written beside the assertion. Encoding is checked in both directions, and separate
 * tests check that decoding refuses text which is not the one canonical spelling of its bytes. The
 * tests share no mutable state and can run in any order.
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

// Each character carries five bits, so a text length leaving 1, 3 or 6 over a multiple of eight
// cannot end on a byte boundary. For the other lengths the spare low bits of the last character
// must be zero: "ab" has 10 bits for one byte, and b, being 1, sets a spare bit.
TEST(Base32, RefusesNonCanonicalText) {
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
    // The last characters here are the smallest non-zero values that keep the spare bits clear: e
    // is 4, q is 16, c is 2 and i is 8. Empty text must decode successfully, to no bytes.
    const char* accepted[] = {"", "ae", "aaaq", "aaaac", "aaaaaai", "aaaaaaaa"};
    for (const char* text : accepted) {
        EXPECT_TRUE(base32_decode(text)) << text;
    }
    // Sixteen bytes need 26 characters, 130 bits with two spare; 32 bytes would need 52.
    EXPECT_TRUE(is_base32(std::string(26, 'a'), 16));
    EXPECT_FALSE(is_base32(std::string(26, 'a'), 32));
    EXPECT_FALSE(is_base32(std::string(25, 'a') + "b", 16));
}

TEST(Base32, PaddedUpperRefusesWrongPadding) {
    EXPECT_FALSE(base32_decode_padded_upper("ME"));            // padding missing
    EXPECT_FALSE(base32_decode_padded_upper("ME=============="));  // too much padding
    EXPECT_FALSE(base32_decode_padded_upper("me======"));      // lower case
    EXPECT_EQ(base32_decode_padded_upper("ME======"), "a");
}

TEST(HashUtil, NetstringAndTaggedHashMatchReference) {
    EXPECT_EQ(netstring("abc"), "3:abc,");
    EXPECT_EQ(netstring(""), "0:,");
    for (const auto& v : vectors()["tagged_hash"]) {
        const std::string digest = unhex(v["digest"]);
        EXPECT_EQ(tagged_hash(v["tag"].get<std::string>(), unhex(v["value"])), digest);
        // The optional length cuts the same digest short; it does not enter the hash.
        EXPECT_EQ(tagged_hash(v["tag"].get<std::string>(), unhex(v["value"]), 16), digest.substr(0, 16));
    }
}


TEST(HashUtil, Sha256AndSha256dMatchReferenceAcrossBlockBoundaries) {
    // Digests from Python's hashlib; lengths on both sides of where the padding needs a second
    // block.
    struct Case {
        std::string input;
        const char* sha256;
        const char* sha256d;
    };
    // Padding takes at least nine bytes, so 55 bytes still fit one 64-byte block while 56 need a
    // second.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318",
         "566dbb7f0f129482d449b7a4b971b1302f13a1a5e1faee904a0a270b2b6f5a7d"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a",
         "122cf0fa8f81dae14842491eedeab26374370514f6c4413bcc32352ae586b39e"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb",
         "64d28424725a6f219efb17d6f8e4036719bf9e1a8ec2388c22cfb5fc412d46bc"},
        {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3",
         "f2b6fd3c03e69a9201ec5826310c02da24d154d2fe3c9041527696bb1f693dce"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.size());
        EXPECT_EQ(to_hex(sha256(c.input)), c.sha256);
        EXPECT_EQ(to_hex(sha256d(c.input)), c.sha256d);
    }
}

}  // namespace
}  // namespace cedar::grid
