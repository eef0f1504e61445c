// The filter every structured-log entry passes before it is written: no entry may carry a
// capability string, key material or an invite code.
//
// Three rules, applied to every string and every member name of an entry, at any depth:
//   - capability strings ("URI:" followed by a kind and its fields) become "[REDACTED]";
//   - runs of upper-case base32 as long as an encoded 32-byte key become "[REDACTED]";
//   - members whose name says they hold a secret (a key, a capability, a code, a token) have
//     their value replaced by "[REDACTED]";
//   - every text registered with `SecretRegistration` (an invite code while its invite lives)
//     is replaced wherever it occurs.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace cedar::log {

inline constexpr std::string_view redacted_text = "[REDACTED]";

std::string redact_text(std::string_view text);
void redact(nlohmann::ordered_json& value);
bool is_secret_field_name(std::string_view name);

// Keeps `secret` out of every log entry while the registration lives.
class SecretRegistration {
public:
    explicit SecretRegistration(std::string secret);
    ~SecretRegistration();
    SecretRegistration(const SecretRegistration&) = delete;
    SecretRegistration& operator=(const SecretRegistration&) = delete;

private:
    std::string secret_;
};

}  // namespace cedar::log
