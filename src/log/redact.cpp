/*
 * Removes secrets from log entries in two ways: by shape, for capability strings and long base32
 * runs, and by exact match against the secrets registered at that moment. redact walks a JSON
 * value and cleans its strings and member names through redact_text, while a member whose name
 * suggests a secret loses its whole value. A SecretRegistration keeps its text in the shared list
 * for as long as it lives.
 */
#include "log/redact.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace cedar::log {

namespace {

// Texts shorter than this are not treated as secrets: replacing them would shred ordinary
// words in the log without protecting anything.
constexpr std::size_t shortest_secret = 4;

// An encoded Ed25519 seed is 56 characters of upper-case base32 (52 without padding).
constexpr std::size_t shortest_key_run = 52;

// May hold the same text more than once, one entry for each live registration.
std::vector<std::string>& registered_secrets() {
    static std::vector<std::string> secrets;
    return secrets;
}

bool is_capability_kind_char(char c) {
    return std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
           c == '-';
}

bool is_capability_body_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '-' || c == '_';
}

bool is_upper_base32(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

// Length of the capability string starting at `at`, or 0 when none starts there.
std::size_t capability_length(std::string_view text, std::size_t at) {
    if (text.substr(at, 4) != "URI:") {
        return 0;
    }
    std::size_t i = at + 4;
    std::size_t kind_start = i;
    while (i < text.size() && is_capability_kind_char(text[i])) {
        ++i;
    }
    if (i == kind_start || i >= text.size() || text[i] != ':') {
        return 0;
    }
    // Starts on the colon after the kind, so that colon counts too: "URI:CHK:ab:1 x" gives 12,
    // stopping at the space. "URI:CHK" without a second colon gives 0.
    while (i < text.size() && is_capability_body_char(text[i])) {
        ++i;
    }
    return i - at;
}

std::string replace_capabilities_and_keys(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Must come before the base32 test: "URI" is itself a base32 run, and copying it would
        // move past the start of the capability.
        if (auto n = capability_length(text, i)) {
            out += redacted_text;
            i += n;
            continue;
        }
        // A run counts only where a word begins, not after another letter or digit. With 52
        // characters or more it is replaced along with its "=" padding; with 51 it is copied
        // unchanged.
        if (is_upper_base32(text[i]) && (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
            std::size_t j = i;
            while (j < text.size() && is_upper_base32(text[j])) {
                ++j;
            }
            if (j - i >= shortest_key_run) {
                while (j < text.size() && text[j] == '=') {
                    ++j;
                }
                out += redacted_text;
                i = j;
                continue;
            }
            out.append(text.substr(i, j - i));
            i = j;
            continue;
        }
        out += text[i];
        ++i;
    }
    return out;
}

}  // namespace

std::string redact_text(std::string_view text) {
    std::string out = replace_capabilities_and_keys(text);
    for (const auto& secret : registered_secrets()) {
        std::size_t at = 0;
        while ((at = out.find(secret, at)) != std::string::npos) {
            out.replace(at, secret.size(), redacted_text);
            // Continues after the replacement, so a secret that occurs in the replacement text
            // cannot make the loop endless. An empty secret would match forever, but the minimum
            // length keeps it out of the list.
            at += redacted_text.size();
        }
    }
    return out;
}

bool is_secret_field_name(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view word :
         {"key", "dircap", "capability", "readcap", "writecap", "secret", "token", "password", "invite-code",
          "invite_code", "wormhole-code", "wormhole_code", "personal_dmd", "personal-dmd"}) {
        if (lower.find(word) != std::string::npos) {
            return true;
        }
    }
    // "code" has to be the whole name, so "status-code" stays readable, whereas the words above
    // match anywhere: "Public-Key" is hidden.
    return lower == "code";
}

void redact(nlohmann::ordered_json& value) {
    if (value.is_string()) {
        value = redact_text(value.get_ref<const std::string&>());
    } else if (value.is_array()) {
        for (auto& item : value) {
            redact(item);
        }
    } else if (value.is_object()) {
        // Names can hold secrets too, and a member cannot be renamed in place, so the object is
        // rebuilt in the same order. If two names become the same text, the later value replaces
        // the earlier.
        nlohmann::ordered_json cleaned = nlohmann::ordered_json::object();
        for (auto& [name, member] : value.items()) {
            if (is_secret_field_name(name)) {
                cleaned[redact_text(name)] = redacted_text;
            } else {
                redact(member);
                cleaned[redact_text(name)] = std::move(member);
            }
        }
        value = std::move(cleaned);
    }
}

SecretRegistration::SecretRegistration(std::string secret) : secret_(std::move(secret)) {
    if (secret_.size() >= shortest_secret) {
        registered_secrets().push_back(secret_);
    }
}

SecretRegistration::~SecretRegistration() {
    auto& secrets = registered_secrets();
    // Removes one matching entry only, so a secret registered twice stays covered until both
    // registrations are gone. A text too short to be registered is not found here.
    auto it = std::find(secrets.begin(), secrets.end(), secret_);
    if (it != secrets.end()) {
        secrets.erase(it);
    }
}

}  // namespace cedar::log
