/*
 * Checks how capability strings are parsed, derived, rebuilt, compared and printed. Hand-written
 * tables, put together from the constants below, cover the grammar and the edge cases, while the
 * shared vectors give independent answers for derived values. Most tests turn text into a
 * Capability, derive or rebuild another from it, and compare the result as text or as decoded
 * parts. ParsedCapability is held to the same answers as Capability. The constants are only read,
 * so the tests do not depend on their order.
 */
#include "grid/capability.h"
#include "grid/hashutil.h"
#include "vectors.h"

#include <gtest/gtest.h>

#include <sstream>
#include <unordered_set>

namespace cedar::grid {
namespace {

using testing::unhex;
using testing::vectors;

// 26 characters hold 130 bits: 128 for the field and two spare ones, which must be zero in the
// last character.
const std::string K(26, 'a');   // a canonical 16-byte field
// 52 characters hold 260 bits, four more than 32 bytes need. The last q has the value 16, so those
// four low bits are zero.
const std::string H(52, 'q');   // a canonical 32-byte field
// Built at start-up from K and H, so it must stay below them: globals in one source file are
// initialised in the order they are defined.
const std::string KH = K + ":" + H;
// The fields in order are key, extension hash, needed shares, total shares and size, here 3 of 10
// shares and 1234 bytes.
const std::string CHK_FIELDS = K + ":" + H + ":3:10:1234";

// Turns a refusal into false. Only InvalidCapability counts as one; another exception type escapes
// and fails the calling test instead of passing for invalid text.
bool parses(const std::string& text) {
    try {
        Capability::from_string(text);
        return true;
    } catch (const InvalidCapability&) {
        return false;
    }
}

// Each row adds one deviation to text built from well-formed fields, so a wrong answer points to a
// single rule.
TEST(Capability, GrammarTable) {
    struct Case {
        std::string text;
        bool valid;
    };
    // What may follow the last field depends on the kind. CHK, LIT, SSK and DIR2 must end there,
    // CHK verifiers take whatever follows, and the MDMF kinds take more only after a colon, so
    // ":1" passes and "x" does not. Decimal fields allow leading zeros but no sign, and the size
    // may reach 18446744073709551615, the largest 64-bit value; one more is refused. The prefix
    // "ro." refuses write capabilities, "imm." also refuses the read-only mutable ones yet accepts
    // verifiers, and prefixes do not stack.
    const std::vector<Case> cases = {
        // every kind, plain
        {"URI:CHK:" + CHK_FIELDS, true},
        {"URI:CHK-Verifier:" + CHK_FIELDS, true},
        {"URI:LIT:", true},
        {"URI:LIT:nbswy3dp", true},
        {"URI:SSK:" + KH, true},
        {"URI:SSK-RO:" + KH, true},
        {"URI:SSK-Verifier:" + KH, true},
        {"URI:MDMF:" + KH, true},
        {"URI:MDMF-RO:" + KH, true},
        {"URI:MDMF-Verifier:" + KH, true},
        {"URI:DIR2:" + KH, true},
        {"URI:DIR2-RO:" + KH, true},
        {"URI:DIR2-Verifier:" + KH, true},
        {"URI:DIR2-CHK:" + CHK_FIELDS, true},
        {"URI:DIR2-CHK-Verifier:" + CHK_FIELDS, true},
        {"URI:DIR2-LIT:", true},
        {"URI:DIR2-MDMF:" + KH, true},
        {"URI:DIR2-MDMF-RO:" + KH, true},
        {"URI:DIR2-MDMF-Verifier:" + KH, true},
        // end-of-string rules
        {"URI:CHK:" + CHK_FIELDS + ":", false},
        {"URI:CHK:" + CHK_FIELDS + "x", false},
        {"URI:CHK-Verifier:" + CHK_FIELDS + ":anything", true},
        {"URI:CHK-Verifier:" + CHK_FIELDS + "x", true},
        {"URI:DIR2-CHK-Verifier:" + CHK_FIELDS + ":x", true},
        {"URI:LIT:nbswy3dp:", false},
        {"URI:SSK:" + KH + ":", false},
        {"URI:SSK-RO:" + KH + "a", false},
        {"URI:DIR2:" + KH + ":extra", false},
        {"URI:MDMF:" + KH + ":extra:fields", true},
        {"URI:MDMF:" + KH + ":", true},
        {"URI:MDMF:" + KH + "x", false},
        {"URI:DIR2-MDMF-RO:" + KH + ":1", true},
        {"URI:MDMF-Verifier:" + KH + ":1", true},
        // base32 field lengths and canonical form
        {"URI:SSK:" + std::string(25, 'a') + ":" + H, false},
        {"URI:SSK:" + std::string(27, 'a') + ":" + H, false},
        {"URI:SSK:" + std::string(25, 'a') + "b:" + H, false},
        {"URI:SSK:" + std::string(25, 'a') + "e:" + H, true},
        {"URI:SSK:" + K + ":" + std::string(51, 'a') + "b", false},
        {"URI:SSK:" + K + ":" + std::string(51, 'a'), false},
        {"URI:SSK:A" + K.substr(1) + ":" + H, false},
        {"URI:SSK:0" + K.substr(1) + ":" + H, false},
        {"URI:SSK:1" + K.substr(1) + ":" + H, false},
        {"URI:SSK:8" + K.substr(1) + ":" + H, false},
        {"URI:SSK:9" + K.substr(1) + ":" + H, false},
        {"URI:LIT:a", false},
        {"URI:LIT:ab", false},
        {"URI:LIT:NBSWY3DP", false},
        {"URI:LIT:nbswy3dp====", false},
        // decimal fields
        {"URI:CHK:" + KH + ":3:10:", false},
        {"URI:CHK:" + KH + ":3::1234", false},
        {"URI:CHK:" + KH + ":3:1a:1234", false},
        {"URI:CHK:" + KH + ":+3:10:1234", false},
        {"URI:CHK:" + KH + ":-3:10:1234", false},
        {"URI:CHK:" + KH + ":003:010:01234", true},
        {"URI:CHK:" + KH + ":3:10:18446744073709551615", true},
        {"URI:CHK:" + KH + ":3:10:18446744073709551616", false},
        {"URI:CHK:" + KH + ":3:10", false},
        // prefixes
        {"URI:CHK:", false},
        {"URI:DIR2:", false},
        {"", false},
        {"URI:", false},
        {"uri:SSK:" + KH, false},
        {"URI:SSK" + KH, false},
        {"URI:DIR3:" + KH, false},
        {" URI:SSK:" + KH, false},
        // restriction prefixes
        {"ro.URI:DIR2:" + KH, false},
        {"ro.URI:SSK:" + KH, false},
        {"ro.URI:MDMF:" + KH, false},
        {"ro.URI:DIR2-MDMF:" + KH, false},
        {"ro.URI:DIR2-RO:" + KH, true},
        {"ro.URI:CHK:" + CHK_FIELDS, true},
        {"imm.URI:CHK:" + CHK_FIELDS, true},
        {"imm.URI:DIR2-CHK:" + CHK_FIELDS, true},
        {"imm.URI:LIT:", true},
        {"imm.URI:SSK-Verifier:" + KH, true},
        {"imm.URI:DIR2-MDMF-Verifier:" + KH, true},
        {"imm.URI:SSK-RO:" + KH, false},
        {"imm.URI:DIR2-RO:" + KH, false},
        {"imm.URI:DIR2-MDMF-RO:" + KH, false},
        {"imm.URI:MDMF:" + KH, false},
        {"imm.ro.URI:CHK:" + CHK_FIELDS, false},
        {"ro.ro.URI:CHK:" + CHK_FIELDS, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parses(c.text), c.valid) << c.text;
    }
}

TEST(Capability, RefusalMessageIsFixedAndNeverCarriesTheText) {
    // The first field is valid and the second has 12 characters where 52 are needed, so parsing
    // fails with sensitive text already in hand.
    const std::string secret = "URI:SSK:" + K + ":secretsecret";
    try {
        Capability::from_string(secret);
        // Reached only if nothing was thrown; without it, accepting the text would let the test
        // pass.
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        // An exact match on the whole message rules out any part of the input being appended,
        // which matters because exception messages tend to end up in logs.
        EXPECT_STREQ(e.what(), "Invalid capability-string");
    }
}

TEST(Capability, DerivationsMatchIndependentVectors) {
    // The expected values are stored, not computed here, so an error made consistently in both
    // parsing and derivation still shows.
    for (const auto& v : vectors()["capabilities"]) {
        const std::string text = v["text"];
        SCOPED_TRACE(text);
        const auto cap = Capability::from_string(text);
        EXPECT_EQ(cap.danger_real_capability_string(), text);
        EXPECT_EQ(cap.to_readonly().danger_real_capability_string(), v["readonly"]);
        EXPECT_EQ(cap.hex_digest(), v["hex_digest"]);
        // A null verifier marks the literal kinds, which carry their data in the text itself.
        // Asking for a verifier must throw, and the storage index stays empty.
        if (v["verifier"].is_null()) {
            EXPECT_THROW(cap.to_verifier(), std::logic_error);
            EXPECT_TRUE(cap.parts().storage_index.empty());
        } else {
            EXPECT_EQ(cap.to_verifier().danger_real_capability_string(), v["verifier"]);
            EXPECT_EQ(to_hex(cap.parts().storage_index), v["storage_index"]);
        }
        // Kinds whose text states no size must throw, so that a caller cannot mistake an unknown
        // size for zero.
        if (v["size"].is_null()) {
            EXPECT_THROW(cap.size(), std::logic_error);
        } else {
            EXPECT_EQ(cap.size(), v["size"].get<std::uint64_t>());
        }
        const auto& f = v["fields"];
        // The vectors list only the fields that apply to a kind, so the lookup has to be guarded.
        if (f.contains("readkey")) {
            EXPECT_EQ(to_hex(cap.parts().readkey), f["readkey"]);
        }
        if (f.contains("data")) {
            EXPECT_EQ(to_hex(cap.parts().data), f["data"]);
        }
    }
}

TEST(Capability, BuildersMintWhatTheParserDerives) {
    for (const auto& v : vectors()["capabilities"]) {
        const std::string text = v["text"];
        const auto& f = v["fields"];
        const auto cap = Capability::from_string(text);
        const Directory dir = cap.is_directory() ? Directory::yes : Directory::no;
        // Stays empty for kinds that have no builder below, such as read-only and verifier forms;
        // those are checked through from_parts alone.
        std::optional<Capability> built;
        if (cap.kind() == CapabilityKind::chk || cap.kind() == CapabilityKind::dir2_chk) {
            // The size comes from the vector itself, while the other arguments come from its
            // fields.
            built = make_chk_capability(unhex(f["key"]), unhex(f["uri_extension_hash"]), f["needed_shares"],
                                        f["total_shares"], v["size"], dir);
        } else if (f.contains("data")) {
            built = make_lit_capability(unhex(f["data"]), dir);
        } else if (f.contains("writekey")) {
            // Searching the whole text is enough: base32 fields are lower case, so an upper-case
            // "MDMF" can only come from the prefix.
            const auto format = text.find("MDMF") != std::string::npos ? MutableFormat::mdmf : MutableFormat::sdmf;
            built = make_mutable_capability(format, unhex(f["writekey"]), unhex(f["fingerprint"]), dir);
        }
        if (built) {
            // Equality follows the text, so the decoded parts are compared separately; a builder
            // could print the right string yet hold wrong derived keys.
            EXPECT_EQ(*built, cap) << text;
            EXPECT_EQ(built->parts(), cap.parts()) << text;
        }
        // Rebuilding from parts must give back the identical text, so this holds only while the
        // vectors are written in canonical form.
        EXPECT_EQ(Capability::from_parts(cap.parts()), cap) << text;
    }
    // In both calls one field is five bytes long and the others have their proper length, so the
    // short field alone must cause the refusal.
    EXPECT_THROW(make_mutable_capability(MutableFormat::sdmf, "short", std::string(32, 'x')), InvalidCapability);
    EXPECT_THROW(make_chk_capability(std::string(16, 'k'), "short", 1, 1, 0), InvalidCapability);
}

TEST(Capability, ParsedFormAgreesWithParsingEachTime) {
    // The vectors are joined by texts with restriction prefixes and ignored trailing fields, where
    // keeping the original text and printing it afresh give different strings.
    std::vector<std::string> texts = {"ro.URI:DIR2-RO:" + KH, "URI:MDMF:" + KH + ":3:131073",
                                      "URI:CHK-Verifier:" + CHK_FIELDS + ":trailing", "imm.URI:CHK:" + CHK_FIELDS};
    for (const auto& v : vectors()["capabilities"]) {
        texts.push_back(v["text"]);
    }
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const auto cap = Capability::from_string(text);
        const auto parsed = ParsedCapability::from_string(text);
        EXPECT_EQ(parsed.capability(), cap);
        EXPECT_EQ(parsed.kind(), cap.kind());
        EXPECT_EQ(parsed.parts(), cap.parts());
        EXPECT_EQ(parsed.to_readonly().danger_real_capability_string(), cap.to_readonly().danger_real_capability_string());
        // Reducing the kind to its file kind lets one test cover both LIT and DIR2-LIT, neither of
        // which has a verifier.
        if (file_kind_of(cap.kind()) == CapabilityKind::lit) {
            EXPECT_THROW(parsed.to_verifier(), std::logic_error);
        } else {
            EXPECT_EQ(parsed.to_verifier().danger_real_capability_string(), cap.to_verifier().danger_real_capability_string());
            EXPECT_EQ(parsed.to_verifier().parts(), cap.to_verifier().parts());
        }
        // The two rebuilt forms are compared with each other and not with cap, since a prefix or
        // trailing fields need not survive the trip through parts.
        EXPECT_EQ(ParsedCapability::from_parts(cap.parts()).capability(), Capability::from_parts(cap.parts()));
    }
    EXPECT_THROW(ParsedCapability::from_string("URI:CHK:" + K), InvalidCapability);
    // Parts can be filled in by hand without passing the parser, so from_parts has to check
    // lengths itself. Here the key has 5 bytes instead of 16, while the fingerprint is a correct
    // 32.
    CapabilityParts short_key;
    short_key.kind = CapabilityKind::ssk;
    short_key.writekey = "short";
    short_key.fingerprint = std::string(32, 'x');
    EXPECT_THROW(ParsedCapability::from_parts(short_key), InvalidCapability);
}

TEST(Capability, KindPredicates) {
    struct Case {
        std::string text;
        // The columns are not complements of each other. SSK and MDMF are neither directory nor
        // file, a directory verifier is a directory but none of the three narrower sorts, and
        // DIR2-LIT does not count as an immutable directory. Only the four write forms are not
        // read-only.
        bool directory, file, mutable_directory, readonly_directory, immutable_directory, readonly;
    };
    const std::vector<Case> cases = {
        {"URI:CHK:" + CHK_FIELDS, false, true, false, false, false, true},
        {"URI:CHK-Verifier:" + CHK_FIELDS, false, false, false, false, false, true},
        {"URI:LIT:", false, true, false, false, false, true},
        {"URI:SSK:" + KH, false, false, false, false, false, false},
        {"URI:SSK-RO:" + KH, false, false, false, false, false, true},
        {"URI:MDMF:" + KH, false, false, false, false, false, false},
        {"URI:MDMF-Verifier:" + KH, false, false, false, false, false, true},
        {"URI:DIR2:" + KH, true, false, true, false, false, false},
        {"URI:DIR2-RO:" + KH, true, false, false, true, false, true},
        {"URI:DIR2-Verifier:" + KH, true, false, false, false, false, true},
        {"URI:DIR2-CHK:" + CHK_FIELDS, true, false, false, false, true, true},
        {"URI:DIR2-CHK-Verifier:" + CHK_FIELDS, true, false, false, false, false, true},
        {"URI:DIR2-LIT:", true, false, false, false, false, true},
        {"URI:DIR2-MDMF:" + KH, true, false, true, false, false, false},
        {"URI:DIR2-MDMF-RO:" + KH, true, false, false, true, false, true},
        {"URI:DIR2-MDMF-Verifier:" + KH, true, false, false, false, false, true},
    };
    for (const auto& c : cases) {
        const auto cap = Capability::from_string(c.text);
        EXPECT_EQ(cap.is_directory(), c.directory) << c.text;
        EXPECT_EQ(cap.is_file(), c.file) << c.text;
        EXPECT_EQ(cap.is_mutable_directory(), c.mutable_directory) << c.text;
        EXPECT_EQ(cap.is_readonly_directory(), c.readonly_directory) << c.text;
        EXPECT_EQ(cap.is_immutable_directory(), c.immutable_directory) << c.text;
        EXPECT_EQ(cap.is_readonly(), c.readonly) << c.text;
    }
}

TEST(Capability, ReadonlyAndVerifierForms) {
    // A read-only capability comes back unchanged, restriction prefix and all.
    const auto ro = Capability::from_string("ro.URI:DIR2-RO:" + KH);
    EXPECT_TRUE(ro.is_readonly_directory());
    EXPECT_EQ(ro.to_readonly().danger_real_capability_string(), "ro.URI:DIR2-RO:" + KH);

    // Write -> read-only keeps the fingerprint, and is idempotent.
    const auto dir = Capability::from_string("URI:DIR2:" + KH);
    const auto dir_ro = dir.to_readonly();
    const std::string dir_ro_text = dir_ro.danger_real_capability_string();
    // Stops the test on a wrong prefix, because the offsets below would then cut the text in the
    // wrong place.
    ASSERT_TRUE(dir_ro_text.starts_with("URI:DIR2-RO:"));
    // The prefix has 12 characters and the read key 26, so what remains is the colon and the
    // fingerprint.
    EXPECT_EQ(dir_ro_text.substr(12 + 26), ":" + H);
    EXPECT_EQ(dir_ro.to_readonly(), dir_ro);
    // Both forms must lead to the same stored object, whichever of them a caller holds.
    EXPECT_EQ(dir_ro.parts().storage_index, dir.parts().storage_index);

    // Ignored trailing fields are dropped by derivation, yet make a different capability.
    const auto plain = Capability::from_string("URI:MDMF:" + KH);
    const auto extended = Capability::from_string("URI:MDMF:" + KH + ":3:131073");
    EXPECT_NE(plain, extended);
    // The two differ as texts but carry the same keys, so their read-only forms are equal.
    EXPECT_EQ(extended.to_readonly(), plain.to_readonly());
    EXPECT_EQ(extended.to_readonly().danger_real_capability_string().find(":3:131073"), std::string::npos);

    // A verifier's verifier is printed afresh.
    const auto verifier = Capability::from_string("URI:CHK-Verifier:" + CHK_FIELDS + ":trailing");
    EXPECT_EQ(verifier.to_verifier().danger_real_capability_string(), "URI:CHK-Verifier:" + CHK_FIELDS);
    // Leading zeros are accepted on input but disappear when a verifier is printed:
    // "003:010:01234" becomes "3:10:1234". The offset skips the 17-character prefix and the
    // 26-character storage index.
    const auto zeros = Capability::from_string("URI:CHK:" + KH + ":003:010:01234");
    EXPECT_EQ(zeros.to_verifier().danger_real_capability_string().substr(17 + 26),
              ":" + H + ":3:10:1234");
    // The leading zero does not make the number octal, which would give 668.
    EXPECT_EQ(zeros.size(), 1234u);
    EXPECT_EQ(Capability::from_string("URI:DIR2-LIT:").size(), 0u);
}

// Streams, fmt and the test framework each have their own way of printing a value, so each is
// checked; covering one would not protect the others.
TEST(Capability, NeverShowsItsText) {
    const auto cap = Capability::from_string("URI:DIR2:" + KH);
    std::ostringstream out;
    out << cap;
    EXPECT_EQ(out.str(), "[REDACTED]");
    EXPECT_EQ(fmt::format("{}", cap), "[REDACTED]");
    // Width and alignment apply to the placeholder: its 10 characters are padded to 12 with two
    // spaces on the left.
    EXPECT_EQ(fmt::format("<{:>12}>", cap), "<  [REDACTED]>");
    EXPECT_EQ(::testing::PrintToString(cap), "[REDACTED]");
}

TEST(Capability, EqualityAndHashFollowTheText) {
    const auto a = Capability::from_string("URI:SSK:" + KH);
    const auto b = Capability::from_string("URI:SSK:" + KH);
    const auto c = Capability::from_string("URI:SSK-RO:" + KH);
    EXPECT_EQ(a, b);
    // Equal capabilities must hash alike, or an unordered container would keep duplicates.
    EXPECT_EQ(std::hash<Capability>{}(a), std::hash<Capability>{}(b));
    EXPECT_NE(a, c);
    std::unordered_set<Capability> set{a, b, c};
    // a and b collapse into one entry and c stays apart, which leaves two.
    EXPECT_EQ(set.size(), 2u);
    // Same object, different text: different capabilities.
    EXPECT_NE(Capability::from_string("URI:CHK:" + CHK_FIELDS), Capability::from_string("ro.URI:CHK:" + CHK_FIELDS));
}

}  // namespace
}  // namespace cedar::grid
