#include "grove/base64.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>

namespace cedar::grove {
namespace {

// libsodium's strict decoder is the reference for ASCII text: what it takes is taken, what it
// refuses refused.
std::optional<std::string> reference(std::string_view text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

TEST(Base64, DecodesAndRefusesAsTheStrictReferenceDoes) {
    const std::string cases[] = {
        "", "QQ==", "QUI=", "QUJD", "QUJDRA==", "////", "+/+/",  // valid
        "Q", "QQ", "QQ=", "QQ===", "QUI", "QUI==", "QR==", "QUJ=",  // missing, extra or dirty padding
        "Q===", "====", "QQ==QQ==", "QU JD", "QUJD\n", "-_-_", "QUJD!",
    };
    for (const auto& text : cases) {
        EXPECT_EQ(decode_base64(text), reference(text)) << "'" << text << "'";
    }
    // Bytes beyond ASCII are no base64 characters (the reference takes some of them for some).
    EXPECT_FALSE(decode_base64("\xff\xff\xff\xff"));
    EXPECT_FALSE(decode_base64("QUJ\xc4"));
    // Encodings of random bytes, whole and with one character changed.
    std::mt19937 random(20270101);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=! -_";
    for (int round = 0; round < 2000; ++round) {
        std::string bytes(random() % 70, '\0');
        for (auto& b : bytes) {
            b = static_cast<char>(random());
        }
        std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        text.pop_back();  // the terminating NUL
        ASSERT_EQ(decode_base64(text), bytes) << text;
        if (!text.empty()) {
            text[random() % text.size()] = alphabet[random() % alphabet.size()];
            ASSERT_EQ(decode_base64(text), reference(text)) << text;
        }
    }
}

}  // namespace
}  // namespace cedar::grove
