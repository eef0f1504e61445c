// Known-answer tests of the wormhole's cryptography: every vector here was computed with the
// reference client's own libraries, so matching them is what lets us talk to it.
#include "wormhole/code.h"
#include "wormhole/crypto.h"
#include "wormhole/error.h"
#include "wormhole/spake2.h"
#include "wormhole/wordlist.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

namespace cedar::wormhole {
namespace {

// Throws instead of returning an empty optional, so a mistyped vector is reported as such and not
// as a crypto mismatch.
Bytes hex(std::string_view text) {
    auto bytes = from_hex(text);
    if (!bytes) {
        throw std::invalid_argument("bad hex in test");
    }
    return *bytes;
}

std::string hex_of(std::span<const std::uint8_t> bytes) { return to_hex(bytes); }

// Shared 32-byte input of the key derivation checks below. It is built during static
// initialization, before any test runs.
const Bytes session_key = hex("588ba9eef353778b074413a0140205d90d7479e36e0dd4ee35bb729d26131ef1");

// Asking for 64 bytes needs two SHA-256 output blocks of 32 bytes, so the chaining between blocks
// is covered as well as the first block. The two calls differ only in the context argument and
// must share no output.
TEST(WormholeCrypto, hkdf_and_derived_keys_match_the_reference) {
    EXPECT_EQ(hex_of(hkdf_sha256(to_bytes("secret"), {}, 64)),
              "2f34e5ff91ec85d53ca9b543683174d0cf550b60d5f52b24c97b386cfcf6cbbf9cfd42fd37e1e5a214d15f03058d7fee63dc28f564b7b9fe3da514f80daad4bf");
    EXPECT_EQ(hex_of(hkdf_sha256(to_bytes("secret"), to_bytes("context"), 64)),
              "c24c303a1adfb4c3e2b092e6254ed481c41d8955ba8ec3f6a1473493a60c957b31b723018ca75557214d3d5c61c0c7a5315b103b21ff00cb03ebe023dc347a47");
    EXPECT_EQ(hex_of(derive_key(session_key, to_bytes("purpose1"))),
              "835b5df80ce9ca46908e8524fb308649122cfbcefbeaa7e65061c6ef08ee1b2a");
    // The length defaults to 32 bytes, as the 64 hex digits above show; here 10 bytes are
    // requested, giving 20 digits.
    EXPECT_EQ(hex_of(derive_key(session_key, to_bytes("purpose2"), 10)), "f2238e84315b47eb6279");

    struct Case {
        const char* side;
        const char* phase;
        const char* key;
    };
    // Two sides crossed with two phases give four different keys, which shows that both values
    // enter the derivation. Swapping the two arguments would fail here.
    for (auto [side, phase, key] : std::vector<Case>{
             {"side1", "phase1", "3af6a61d1a111225cc8968c6ca6265efe892065c3ab46de79dda21306b062990"},
             {"side1", "phase2", "88a1dd12182d989ff498022a9656d1e2806f17328d8bf5d8d0c9753e4381a752"},
             {"side2", "phase1", "a306627b436ec23bdae3af8fa90c9ac927780d86be1831003e7f617c518ea689"},
             {"side2", "phase2", "bf99e3e16420f2dad33f9b1ccb0be1462b253d639dacdb50ed9496fa528d8758"},
         }) {
        EXPECT_EQ(hex_of(derive_phase_key(session_key, side, phase)), key) << side << " " << phase;
    }
}

// Pins the layout of a sealed body: the 24-byte nonce, the 16-byte authenticator, then the
// ciphertext. The 16-byte plaintext therefore gives 24 + 16 + 16 = 56 bytes. The nonce is passed
// in to make the result repeatable.
TEST(WormholeCrypto, secretbox_body_matches_the_reference_and_rejects_tampering) {
    auto key = hex("ddc543ef8e4629a603d39dd0307a51bb1e7adb9cb259f6b085c91d0842a18679");
    auto plaintext = hex("edc089a518219ec1cee184e89d2d37af");
    auto body = secretbox_seal(key, hex("2d14aac84fd067f47367955647c1ff7e187e9d9dc7f8745a"), plaintext);
    EXPECT_EQ(hex_of(body),
              "2d14aac84fd067f47367955647c1ff7e187e9d9dc7f8745afe318e39d0e4ce932d2b54b300c56d2cda55ee5f0488d63eb1d5f76f7919a49a");
    EXPECT_EQ(secretbox_open(key, body), plaintext);

    // Works on a copy, because the intact body is needed again for the wrong-key check. One
    // flipped bit in the last ciphertext byte must be enough to make opening fail.
    auto tampered = body;
    tampered.back() ^= 1;
    EXPECT_FALSE(secretbox_open(key, tampered));
    // A nonce and an authenticator alone take 24 + 16 = 40 bytes, so 39 is the longest input that
    // is too short to be a body.
    EXPECT_FALSE(secretbox_open(key, std::span(body).first(39)));
    // Changes the key itself, so this has to stay the last check that uses it.
    key[0] ^= 1;
    EXPECT_FALSE(secretbox_open(key, body));
}

// Upper and lower case digits are both accepted, even mixed within one byte. Bad input yields an
// empty optional, not an exception.
TEST(WormholeCrypto, hex_decoding_refuses_odd_lengths_and_non_hex) {
    EXPECT_EQ(from_hex("00fF"), (Bytes{0x00, 0xff}));
    EXPECT_FALSE(from_hex("abc"));
    EXPECT_FALSE(from_hex("zz"));
}

TEST(WormholeSpake2, password_scalars_and_arbitrary_elements_match_the_reference) {
    struct Case {
        Bytes password;
        const char* scalar;
    };
    // Besides plain text, the cases cover an empty password and bytes that are not valid text
    // (0x00, 0xfe, 0xff), so a password must be handled as raw bytes with a length, not as a C
    // string.
    for (const auto& [password, scalar] : std::vector<Case>{
             {to_bytes("pw"), "cf090b60384cb818b12c8d972dfbaf910c0c7295c5cfe560e508f5f062f3960f"},
             {Bytes{0x00, 0x01, 0xfe, 0xff}, "e86622bb57ea0f6f9f963354f2973a43a9e981901a478e6478682374441b0c04"},
             {Bytes{}, "8f9a0740eed9b9410a9624867bf3927f2bb0ace55dd20d8a55482865826f0d0d"},
             {to_bytes("password"), "471f691348701b3d85d0fc2dedf052657e6aae0f87e0c6749b5e0835ba956138"},
         }) {
        EXPECT_EQ(hex_of(spake2_password_scalar(password)), scalar);
    }
    EXPECT_EQ(hex_of(spake2_arbitrary_element(to_bytes("A"))),
              "4637592ae2914247de5804be805867266ccac99c635df8077dcdc1d72becf354");
    EXPECT_EQ(hex_of(spake2_arbitrary_element(to_bytes("B"))),
              "88228ee4046ba5d5fa2f23a0480a99efb1a9554ce50153d69330928215d50775");
    EXPECT_EQ(hex_of(spake2_arbitrary_element(to_bytes("M"))),
              "15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312");
    EXPECT_EQ(hex_of(spake2_arbitrary_element(to_bytes("N"))),
              "f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3");
    // The symmetric element is the one derived from the seed "symmetric". The next line pins its
    // value too, so the two functions cannot drift together unnoticed.
    EXPECT_EQ(spake2_arbitrary_element(to_bytes("symmetric")), spake2_symmetric_element());
    EXPECT_EQ(hex_of(spake2_symmetric_element()), "6f00dae87c1be1a73b5922ef431cd8f57879569c222d22b1cd71e8546ab8e6f1");
}

// In the symmetric exchange neither side is first, so each would otherwise hash its own message
// and the peer's in a different order. Passing X and Y both ways round must give the same key.
TEST(WormholeSpake2, transcript_hash_sorts_the_messages) {
    const char* expected = "330a7ce7bb010fea7dae7e15b2261315403ab5dc269e461f6eb1cc6566620790";
    EXPECT_EQ(hex_of(spake2_finalize(to_bytes("pw"), to_bytes("idSymmetric"), to_bytes("X_msg"), to_bytes("Y_msg"),
                                     to_bytes("K_bytes"))),
              expected);
    EXPECT_EQ(hex_of(spake2_finalize(to_bytes("pw"), to_bytes("idSymmetric"), to_bytes("Y_msg"), to_bytes("X_msg"),
                                     to_bytes("K_bytes"))),
              expected);
}

// Runs a whole exchange with an empty identity and 64 bytes of fixed entropy per side in place of
// random data, which makes messages and key reproducible.
TEST(WormholeSpake2, library_known_answer_session) {
    auto password = to_bytes("password");
    Spake2 one(password, {}, hex("9ae5a8e2c576199d0c423542103273130e0796ac19b8568e1a3e779c003de8e0267a8b4bdb81b0cde3a09360134ee80d582c62a5d8688aaf40b47dc73d19c139"));
    Spake2 two(password, {}, hex("ffda5d10ce7cf3033820a98da10e03c4f5acc7f4b0523b769d20df00e5f84fce6e415963eeef3fa29f87ac6bbcc7debe4ae582543efc15fe3a8f7edbc3311a36"));
    // A message is 33 bytes: the side marker 0x53 ('S') followed by a 32-byte encoded point.
    EXPECT_EQ(hex_of(one.message()), "5308f692d38c4034ad6e2e1054c469ca1dbe990bcaec4bbd3ad78c7d968eadd0b3");
    EXPECT_EQ(hex_of(two.message()), "5329e2d5f9b7a53e609204115c6458921b0bb27419ce82a27679fc5961002897df");
    const char* key = "9c4fccaa3f0740615cee6fd10ed5d3a311b91b5bdc65f53e4ea7cb2fe8aa96eb";
    EXPECT_EQ(hex_of(one.finish(two.message())), key);
    EXPECT_EQ(hex_of(two.finish(one.message())), key);
}

// The deterministic session between sides A and B with the code "7-guitarist-revenge".
struct WormholeKnownSession : ::testing::Test {
    const Bytes appid = to_bytes("lothar.com/wormhole/text-or-file-xfer");
    // Each side gets its own 64 bytes of entropy, the size of a SHA-512 digest, derived from a
    // label so that every run produces the same messages.
    const Bytes entropy_a = sha512("entropy-A");
    const Bytes entropy_b = sha512("entropy-B");
    // The bytes 00, 01, ... 17 (hex): 24 of them, the nonce size of secretbox. They are easy to
    // recognize at the start of the expected bodies.
    const Bytes n0 = [] {
        Bytes nonce(24);
        for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
        return nonce;
    }();

    static Bytes sha512(std::string_view text) {
        Bytes digest(64);
        crypto_hash_sha512(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
        return digest;
    }
};

// Follows the chain from code to keys: password scalar, exchanged messages, shared key, then
// verifier, phase keys and transit key. When several checks fail, the first one shows the step
// where the values diverge.
TEST_F(WormholeKnownSession, both_sides_derive_the_reference_key_verifier_and_phase_keys) {
    Spake2 a(to_bytes("7-guitarist-revenge"), appid, entropy_a);
    Spake2 b(to_bytes("7-guitarist-revenge"), appid, entropy_b);
    EXPECT_EQ(hex_of(spake2_password_scalar(to_bytes("7-guitarist-revenge"))),
              "88ae30fd728f30424326649751616902c39ea4ecd2280bb80646f292912e0c09");
    EXPECT_EQ(hex_of(a.message()), "53e3ce6b41a341c98416d27f21562bb0cf4dd1b091062e657c57b46114995bf727");
    EXPECT_EQ(hex_of(b.message()), "53941ef0211b7936e460394c6e73f3f3154a8d2e5e1b7cc946cdc94b53e9bbb4dd");

    auto key = a.finish(b.message());
    EXPECT_EQ(hex_of(key), "b95508930f7de7add205c974567091b55034b79b719d2d4bed6bd29a637100dd");
    // a's message is read after a.finish(), so finishing must leave the message available.
    EXPECT_EQ(b.finish(a.message()), key);
    EXPECT_EQ(hex_of(derive_verifier(key)), "6dcc8ef01a531fbcb9c966b047744d43d46f4a7f799bcbb021d131c638f2d75b");

    struct Case {
        const char* side;
        const char* phase;
        const char* key;
    };
    for (auto [side, phase, expected] : std::vector<Case>{
             {"7a9f21b87c", "version", "f27fd4b5e81e2f48ceb0fa4260c21ed08ffc94b8b7fb7f3e5a5eb8190114bb20"},
             {"7a9f21b87c", "0", "e4f08d344d7f8f242a47f0ccb16e8eb76be66e9534343a7292f833a2aadeaa71"},
             {"7a9f21b87c", "1", "34672d9bbe689a02f23ad494c5f37749bacd63922725044f00a22e1bcd318f4c"},
             {"b343af5607", "version", "769a7490abba1a429bf030ca2aab722ca855048d4f0fa3eec5e9e7bbccbb207a"},
             {"b343af5607", "0", "ba4338b790ffdd8e6dc08e77549d116374b8f1b0f9a77f4b157feddfe194de0e"},
             {"b343af5607", "1", "ee4e6b5519293192275a0555647af027360dd22b377c6a30ed379b638b2ab7f8"},
         }) {
        EXPECT_EQ(hex_of(derive_phase_key(key, side, phase)), expected) << side << " " << phase;
    }
    // The purpose string is the appid with "/transit-key" appended.
    EXPECT_EQ(hex_of(derive_key(key, to_bytes("lothar.com/wormhole/text-or-file-xfer/transit-key"))),
              "beaacba887b302e59fa65cc192a1312cac4a48993077f5a9c3666207007de686");
}

// Checks sealing and opening against fixed bytes separately. The plaintexts are compared exactly,
// so even the space after a JSON colon matters.
TEST_F(WormholeKnownSession, message_bodies_match_the_reference_wire_bytes) {
    // The shared key from the test above, written out so that a fault in the exchange does not
    // also fail this test.
    auto key = hex("b95508930f7de7add205c974567091b55034b79b719d2d4bed6bd29a637100dd");
    const std::string a = "7a9f21b87c";
    const std::string b = "b343af5607";
    // A second nonce, all 0xff, shows that the nonce is taken from the caller and copied unchanged
    // to the front of the body.
    Bytes nf(24, 0xff);
    struct Case {
        std::string side;
        std::string phase;
        std::string plaintext;
        Bytes nonce;
        std::string body;
    };
    // The two "version" bodies of side b use the same key and nonce, so their ciphertexts agree
    // for the 18 bytes that the plaintexts share, while the authenticators before them differ. The
    // empty plaintext gives the shortest body, 24 + 16 = 40 bytes.
    for (const auto& c : std::vector<Case>{
             {a, "version", R"({"app_versions": {}})", n0,
              "000102030405060708090a0b0c0d0e0f10111213141516171d16a6679d8a319e7e79cd3a02680475818f3623186f92c0d9d819799eb6bec7148376ac"},
             {b, "version", R"({"app_versions": {}})", n0,
              "000102030405060708090a0b0c0d0e0f10111213141516172a1eb88119912f2ae9786205b8df1f3e10e5910271bd04155a9badba7b60a190d10b6d60"},
             {b, "version", R"({"app_versions": {"my-app": {"v": 1}}})", n0,
              "000102030405060708090a0b0c0d0e0f1011121314151617cc4aeb05a6acf7700553df003f94680710e5910271bd04155a9badba7b60a190d10b3270fd20790f762f76cf6323efa5552746f8e54c"},
             {a, "0", R"({"offer": {"message": "hi"}})", n0,
              "000102030405060708090a0b0c0d0e0f10111213141516170d864cd66cbf4fa3861ea773f0326b10c560b5202811f8139fb09414c40e6976a5d15fa2404ca2b9a245960e"},
             {b, "0", R"({"answer": {"message_ack": "ok"}})", nf,
              "ffffffffffffffffffffffffffffffffffffffffffffffffccf6d007b142e5770beb899e8c9d5a4b7003af008afef4959dc2678612e4142fafa2e19387231bff127f19ade80a374f5c"},
             {a, "1", "", n0, "000102030405060708090a0b0c0d0e0f10111213141516175cb9b8642d2cca4f819e90ddfcaeedb8"},
         }) {
        auto phase_key = derive_phase_key(key, c.side, c.phase);
        EXPECT_EQ(hex_of(secretbox_seal(phase_key, c.nonce, to_bytes(c.plaintext))), c.body) << c.side << " " << c.phase;
        // Opens the expected bytes rather than the output of secretbox_seal, so matching mistakes
        // in sealing and opening cannot cancel out.
        auto opened = secretbox_open(phase_key, hex(c.body));
        // Must be ASSERT, because the next line dereferences the optional.
        ASSERT_TRUE(opened);
        EXPECT_EQ(std::string(opened->begin(), opened->end()), c.plaintext);
    }
    // B's version body does not open with A's key for the same phase.
    EXPECT_FALSE(secretbox_open(
        derive_phase_key(key, a, "version"),
        hex("000102030405060708090a0b0c0d0e0f1011121314151617cc4aeb05a6acf7700553df003f94680710e5910271bd04155a9badba7b60a190d10b3270fd20790f762f76cf6323efa5552746f8e54c")));
}

// The codes differ in one last letter, yet both finish() calls succeed and return unrelated keys.
// Code that uses the exchange therefore learns of a wrong code only later, when a body sealed
// under the other key fails to open.
TEST_F(WormholeKnownSession, a_wrong_code_gives_different_keys_without_an_error) {
    Spake2 a(to_bytes("7-guitarist-revenge"), appid, entropy_a);
    Spake2 c(to_bytes("7-guitarist-revenga"), appid, entropy_b);
    // Uses the same entropy as side b above but yields another message, since the password enters
    // the message as well.
    EXPECT_EQ(hex_of(c.message()), "53dbbc544d63d95e889d7674e6437fc8b0ae2a286050a9098ce4f47b50de026740");
    EXPECT_EQ(hex_of(a.finish(c.message())), "273fbda5c83b981950b1e6342ef7d51d749f36c79cc92b2bda352c1d018b35b8");
    EXPECT_EQ(hex_of(c.finish(a.message())), "b693e322fbd142bec4b58079ad46760d3c9d3b42511bc18860687dcc3c24eb90");
}

// Each bad message keeps the 33-byte length and breaks one thing, so that a length check alone
// cannot make these cases pass. The length itself is tested last.
TEST_F(WormholeKnownSession, malformed_and_reflected_peer_messages_are_refused) {
    Spake2 a(to_bytes("7-guitarist-revenge"), appid, entropy_a);
    Spake2 b(to_bytes("7-guitarist-revenge"), appid, entropy_b);
    auto other_side = b.message();
    // Valid point, but the marker is 'A' where the symmetric exchange expects 'S'.
    other_side[0] = 'A';
    auto not_a_point = b.message();
    // Read as a little-endian coordinate without its sign bit, this is 2^255 - 1, which lies above
    // the field prime 2^255 - 19.
    std::fill(not_a_point.begin() + 1, not_a_point.end(), 0xff);
    auto identity = b.message();
    std::fill(identity.begin() + 1, identity.end(), 0);
    // The bytes 01 00 ... 00 encode the neutral element of the curve. It is a well-formed
    // encoding, so it needs a check of its own.
    identity[1] = 1;
    // The last entry is a's own message sent back to it: correct in form, and refused only because
    // it equals what a sent.
    for (const auto& bad : {other_side, not_a_point, identity, a.message()}) {
        EXPECT_THROW(a.finish(bad), WormholeError) << hex_of(bad);
    }
    // The marker and 31 of the 32 point bytes: one byte short of a full message.
    EXPECT_THROW(a.finish(std::span(b.message()).first(32)), WormholeError);
}

// Joins all 256 words of each list in byte order, one per line, and hashes the text. A changed,
// missing or swapped word alters the digest, so the lists need not be repeated here.
TEST(WormholeCode, word_lists_match_their_fingerprints) {
    std::string even, odd;
    for (int b = 0; b < 256; ++b) {
        even += fmt::format("{}\n", even_word(static_cast<std::uint8_t>(b)));
        odd += fmt::format("{}\n", odd_word(static_cast<std::uint8_t>(b)));
    }
    EXPECT_EQ(hex_of(sha256(to_bytes(odd))), "99a86d564393464a979f9115ef6103464f56499b7e987091b9e59bdcaea00da8");
    EXPECT_EQ(hex_of(sha256(to_bytes(even))), "247bec0519f05acf5f8716f8515af0532676cce180409949d265f5670797c930");
}

// The position of a byte selects the list: first odd, second even, third odd again. So 0x69 gives
// "guitarist" in both the first and the third place, and 0xa9 in the second gives "revenge".
TEST(WormholeCode, codes_alternate_odd_and_even_words) {
    EXPECT_EQ(make_code("4", Bytes{0x04, 0x10}), "4-alkali-assume");
    EXPECT_EQ(make_code("7", Bytes{0x69, 0xa9}), "7-guitarist-revenge");
    EXPECT_EQ(make_code("12", Bytes{0x69, 0xa9, 0x69}), "12-guitarist-revenge-guitarist");
}

TEST(WormholeCode, received_codes_are_checked_and_give_their_nameplate) {
    EXPECT_EQ(code_nameplate("7-guitarist-revenge"), "7");
    // The part after the dash need not consist of words from the lists: digits pass too.
    EXPECT_EQ(code_nameplate("913-166532"), "913");
    // Covers an empty code, a missing dash, nothing after the dash, a nameplate that is not a
    // number or is absent, and spaces inside or in front. A space is refused rather than trimmed
    // or read as a dash.
    for (const char* bad : {"", "7", "7-", "x7-guitarist-revenge", "-guitarist", "7-guitarist revenge", " 7-a-b"}) {
        EXPECT_THROW(code_nameplate(bad), WormholeError) << bad;
    }
}

}  // namespace
}  // namespace cedar::wormhole
