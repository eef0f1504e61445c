// libFuzzer target for Capability::from_string. Every input must either be refused with
// InvalidCapability (and nothing else) or give a capability whose canonical, read-only and
// verifier forms print and parse back to themselves, and which never shows its text.
//
// Build and run with fuzz/run.sh (see there for longer runs).
#include "grid/capability.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

namespace {

using cedar::grid::Capability;
using cedar::grid::CapabilityKind;
using cedar::grid::InvalidCapability;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "capability fuzz: %s\n", what);
        std::abort();
    }
}

// `cap`'s text parses to the same parts, and printing those parts gives the same text.
void check_round_trip(const Capability& cap, const char* what) {
    const auto again = Capability::from_string(cap.danger_real_capability_string());
    check(again == cap, what);
    check(again.parts() == cap.parts(), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::optional<Capability> parsed;
    try {
        parsed = Capability::from_string(text);
    } catch (const InvalidCapability& e) {
        check(std::string(e.what()) == "Invalid capability-string", "refusal message changed");
        return 0;
    }
    const Capability& cap = *parsed;
    check(cap.danger_real_capability_string() == text, "text not kept as given");

    const auto canonical = Capability::from_string(cap.parts().to_text());
    check(canonical.parts() == cap.parts(), "canonical text parses to different parts");
    check(canonical.parts().to_text() == canonical.danger_real_capability_string(), "canonical text not stable");

    const auto readonly = cap.to_readonly();
    check_round_trip(readonly, "read-only form does not round-trip");
    check(readonly.to_readonly() == readonly, "to_readonly not idempotent");
    check(readonly.is_readonly(), "read-only form is writable");
    check(readonly.is_directory() == cap.is_directory(), "read-only form changed directory-ness");
    if (cap.is_readonly()) {
        check(readonly == cap, "read-only capability changed by to_readonly");
    }

    const CapabilityKind file_kind = cedar::grid::file_kind_of(cap.kind());
    if (file_kind == CapabilityKind::lit) {
        check(cap.size() == cap.parts().data.size(), "literal size");
    } else {
        const auto verifier = cap.to_verifier();
        check_round_trip(verifier, "verifier form does not round-trip");
        check(verifier.to_verifier() == verifier, "to_verifier not idempotent");
        check(verifier.is_verifier(), "verifier form is not a verifier");
        check(verifier.parts().storage_index == cap.parts().storage_index, "verifier names another object");
        check(readonly.to_verifier() == verifier, "read-only form has another verifier");
        if (file_kind == CapabilityKind::chk) {
            check(cap.size() == cap.parts().size, "CHK size");
        }
    }

    std::ostringstream out;
    out << cap;
    check(out.str() == "[REDACTED]", "operator<< shows the text");
    check(fmt::format("{}", cap) == "[REDACTED]", "fmt shows the text");
    check(cap.hex_digest().size() == 64, "hex digest length");
    return 0;
}
