// Authors: who made a snapshot. A `LocalAuthor` is this device's author in one folder (a name
// and an Ed25519 signing key); a `RemoteAuthor` is any author as others see it (a name, always
// in Unicode NFC, and a verify key). The JSON form of a remote author travels inside snapshot
// metadata and in API answers.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cedar::snapshot {

// An author object with a key other than "name" and "verify_key". A value error.
class UnknownPropertyError : public std::invalid_argument {
public:
    explicit UnknownPropertyError(std::string key);
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

// An author object without "name" or "verify_key". A value error.
class MissingPropertyError : public std::invalid_argument {
public:
    explicit MissingPropertyError(std::string key);
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

// The 32-byte Ed25519 public key.
class VerifyKey {
public:
    static constexpr std::size_t size = 32;

    // Throws std::invalid_argument unless `bytes` is exactly 32 bytes.
    static VerifyKey from_bytes(std::string_view bytes);

    std::string bytes() const { return std::string(key_.begin(), key_.end()); }
    const unsigned char* data() const { return key_.data(); }

    friend bool operator==(const VerifyKey&, const VerifyKey&) = default;

private:
    VerifyKey() = default;
    std::array<unsigned char, size> key_{};
};

// The Ed25519 signing key. Its 32-byte seed is what gets stored; the key is wiped from memory
// when destroyed and never printed.
class SigningKey {
public:
    static constexpr std::size_t seed_size = 32;

    static SigningKey generate();
    // Throws std::invalid_argument unless `seed` is exactly 32 bytes.
    static SigningKey from_seed(std::string_view seed);

    SigningKey(const SigningKey&) = default;
    SigningKey& operator=(const SigningKey&) = default;
    ~SigningKey();

    std::string seed() const;
    VerifyKey verify_key() const;

    // The 64-byte detached signature of `message`.
    std::string sign(std::string_view message) const;

private:
    SigningKey() = default;
    std::array<unsigned char, 64> secret_{};  // libsodium's form: seed followed by public key
};

class RemoteAuthor {
public:
    // Normalises `name` to NFC; throws std::invalid_argument if it is not valid UTF-8.
    RemoteAuthor(std::string_view name, VerifyKey verify_key);

    const std::string& name() const { return name_; }
    const VerifyKey& verify_key() const { return verify_key_; }

    // {"name": name, "verify_key": base64 of the 32 key bytes}, in that order.
    nlohmann::ordered_json to_json() const;

    friend bool operator==(const RemoteAuthor&, const RemoteAuthor&) = default;

private:
    std::string name_;
    VerifyKey verify_key_;
};

class LocalAuthor {
public:
    LocalAuthor(std::string name, SigningKey signing_key)
        : name_(std::move(name)), signing_key_(std::move(signing_key)) {}

    const std::string& name() const { return name_; }
    const SigningKey& signing_key() const { return signing_key_; }
    VerifyKey verify_key() const { return signing_key_.verify_key(); }

    RemoteAuthor to_remote_author() const { return RemoteAuthor(name_, verify_key()); }

private:
    std::string name_;
    SigningKey signing_key_;
};

// A new author with a freshly generated signing key.
LocalAuthor create_local_author(std::string name);

RemoteAuthor create_author(std::string_view name, VerifyKey verify_key);

// The reverse of RemoteAuthor::to_json. Checks, in this order: every key of the object in the
// object's order (UnknownPropertyError for the first foreign one), then that "name" and then
// "verify_key" are present (MissingPropertyError). A value that is not a string, a verify key
// that is not base64 or not 32 bytes, or data that is not an object throw
// std::invalid_argument.
RemoteAuthor create_author_from_json(const nlohmann::ordered_json& data);

}  // namespace cedar::snapshot
