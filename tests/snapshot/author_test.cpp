/*
 * Checks snapshot signing from the keys upwards: Ed25519 against a published vector, authors and
 * their JSON form, the text that gets signed, and the base64 that carries keys in JSON. A local
 * author signs; to_remote_author() gives the name and verify key that signatures are checked
 * against. Names are brought to NFC on the way, so both spellings of an accented name end up
 * equal. Errors are told apart by type: a signature of the right length that does not match throws
 * BadSignatureError, while malformed input throws std::invalid_argument.
 */
#include "grid/capability.h"
#include "snapshot/author.h"
#include "snapshot/base64.h"
#include "snapshot/signature.h"

#include <gtest/gtest.h>

namespace cedar::snapshot {
namespace {

using nlohmann::ordered_json;

// Turns each pair of digits into one byte, so "9d" becomes 157. A single digit left at the end is
// ignored, because the loop needs i + 1 to be inside the text.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// The two spellings look alike but differ in bytes, 6 here against 5 below; NFC turns the first
// into the second.
const std::string decomposed = "Jose\xcc\x81";  // "e" + COMBINING ACUTE ACCENT
const std::string composed = "Jos\xc3\xa9";     // U+00E9

TEST(Author, SigningKeyFromSeedMatchesEd25519TestVector) {
    // RFC 8032, section 7.1, test 1.
    const auto key = SigningKey::from_seed(unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    EXPECT_EQ(key.verify_key().bytes(), unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
    EXPECT_EQ(key.sign(""), unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                                  "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
    // The seed alone restores the whole key pair. Its length is checked: the 5 bytes of "short"
    // are refused where 32 are needed.
    EXPECT_EQ(SigningKey::from_seed(key.seed()).verify_key(), key.verify_key());
    EXPECT_THROW(SigningKey::from_seed("short"), std::invalid_argument);
}

TEST(Author, RemoteFormIsNfcAndRoundTripsThroughJson) {
    const auto local = create_local_author(decomposed);
    const auto remote = local.to_remote_author();
    EXPECT_EQ(remote.name(), composed);
    EXPECT_EQ(remote.verify_key(), local.verify_key());

    // ordered_json keeps insertion order, so comparing the dumped text also pins "name" before
    // "verify_key". The doubled braces are fmt's escape for single ones.
    const ordered_json json = remote.to_json();
    EXPECT_EQ(json.dump(), fmt::format(R"({{"name":"{}","verify_key":"{}"}})", composed,
                                       base64_encode(local.verify_key().bytes())));
    // 32 bytes fill 11 groups of three, the last one padded, and each group becomes 4 characters:
    // 44.
    EXPECT_EQ(json["verify_key"].get<std::string>().size(), 44u);
    EXPECT_EQ(create_author_from_json(json), remote);

    // Reading normalises as well, so a name that arrives decomposed still compares equal to the
    // composed one. The byte 0xff below cannot occur in UTF-8 and is refused.
    ordered_json decomposed_json = json;
    decomposed_json["name"] = decomposed;
    EXPECT_EQ(create_author_from_json(decomposed_json).name(), composed);
    EXPECT_THROW(create_author(std::string("\xff"), local.verify_key()), std::invalid_argument);
}

TEST(Author, CreateAuthorFromJsonRefusesBadObjects) {
    const std::string key = base64_encode(std::string(32, 'k'));
    struct Case {
        ordered_json data;
        std::string unknown, missing;  // the key the error must carry, if that error is expected
    };
    const std::vector<Case> cases = {
        {{{"name", "a"}, {"extra", 1}}, "extra", ""},  // unknown before missing
        {{{"extra", 1}, {"name", "a"}, {"verify_key", key}}, "extra", ""},
        {{{"verify_key", key}}, "", "name"},
        {{{"name", "a"}}, "", "verify_key"},
        {ordered_json::object(), "", "name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.dump());
        // Each handler compares with its own column, so the right key under the wrong error type
        // fails too. Any other exception escapes and fails the test.
        try {
            create_author_from_json(c.data);
            ADD_FAILURE() << "accepted";
        } catch (const UnknownPropertyError& e) {
            EXPECT_EQ(e.key(), c.unknown);
        } catch (const MissingPropertyError& e) {
            EXPECT_EQ(e.key(), c.missing);
        }
    }
    // Wrong types and bad encodings, then keys of 31 and 33 bytes, one on either side of the
    // required 32.
    const std::vector<ordered_json> invalid = {
        ordered_json::array(),
        {{"name", 5}, {"verify_key", key}},
        {{"name", "a"}, {"verify_key", "not base64!"}},
        {{"name", "a"}, {"verify_key", base64_encode(std::string(31, 'k'))}},
        {{"name", "a"}, {"verify_key", base64_encode(std::string(33, 'k'))}},
    };
    for (const auto& data : invalid) {
        EXPECT_THROW(create_author_from_json(data), std::invalid_argument) << data.dump();
    }
}

class Signature : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test. The two capabilities differ, so swapping them
    // must be noticed.
    const LocalAuthor author = create_local_author("alice");
    const grid::Capability content = grid::make_lit_capability("content");
    const grid::Capability metadata = grid::make_lit_capability("{}");
};

TEST_F(Signature, SignedTextIsFourLines) {
    const std::string c = content.danger_real_capability_string();
    const std::string m = metadata.danger_real_capability_string();
    EXPECT_EQ(snapshot_signature_string("a/b", content, metadata), "cedar-folder-snapshot-v1\n" + c + "\n" + m + "\na/b\n");
    // Without content its line stays, empty but with its newline, so the metadata is still on the
    // third line and the path on the fourth.
    EXPECT_EQ(snapshot_signature_string("a/b", std::nullopt, metadata), "cedar-folder-snapshot-v1\n\n" + m + "\na/b\n");
}

TEST_F(Signature, VerifiesOnlyWhatWasSigned) {
    const auto remote = author.to_remote_author();
    // Mind the argument order: signing takes the path second, verifying takes it last.
    const std::string sig = sign_snapshot(author, "a/b", content, metadata);
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_NO_THROW(verify_snapshot_signature(remote, sig, content, metadata, "a/b"));

    const std::string deletion = sign_snapshot(author, "a/b", std::nullopt, metadata);
    EXPECT_NO_THROW(verify_snapshot_signature(remote, deletion, std::nullopt, metadata, "a/b"));

    // Same name but a new key pair, so the signature is tied to the key and not to the name. Each
    // check below changes one thing: path, order of capabilities, presence of content, or author.
    const auto other = create_local_author("alice").to_remote_author();
    EXPECT_THROW(verify_snapshot_signature(remote, sig, content, metadata, "a/c"), BadSignatureError);
    EXPECT_THROW(verify_snapshot_signature(remote, sig, metadata, content, "a/b"), BadSignatureError);
    EXPECT_THROW(verify_snapshot_signature(remote, sig, std::nullopt, metadata, "a/b"), BadSignatureError);
    EXPECT_THROW(verify_snapshot_signature(remote, deletion, content, metadata, "a/b"), BadSignatureError);
    EXPECT_THROW(verify_snapshot_signature(other, sig, content, metadata, "a/b"), BadSignatureError);

    std::string flipped = sig;
    // Flipping one bit keeps the length at 64, so this is a mismatch; 63 or 65 bytes are malformed
    // and throw the other type.
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    EXPECT_THROW(verify_snapshot_signature(remote, flipped, content, metadata, "a/b"), BadSignatureError);
    EXPECT_THROW(verify_snapshot_signature(remote, sig.substr(0, 63), content, metadata, "a/b"), std::invalid_argument);
    EXPECT_THROW(verify_snapshot_signature(remote, sig + "x", content, metadata, "a/b"), std::invalid_argument);
}

TEST(Base64, StandardPaddedOnly) {
    // The bits 11111011 11111111 split into 62, 63 and 60, the last filled up with two zero bits,
    // which gives "+", "/" and "8" plus one "=".
    EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
    EXPECT_EQ(base64_decode("+/8="), "\xfb\xff");
    EXPECT_EQ(base64_decode(""), "");
    // In turn: missing padding, the URL-safe alphabet, a character after the padding, too much
    // padding, and a leading space.
    for (const char* bad : {"+/8", "-_8=", "+/8=x", "+/8==", " +/8="}) {
        EXPECT_THROW(base64_decode(bad), std::invalid_argument) << bad;
    }
}

}  // namespace
}  // namespace cedar::snapshot
