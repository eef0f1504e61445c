/*
 * Makes, stores and exchanges the Ed25519 keys and names that identify an author. A 32-byte seed,
 * random or given, expands into a SigningKey, which signs messages and yields the matching
 * VerifyKey. A RemoteAuthor pairs such a public key with a normalized name and travels as JSON,
 * the key in base64. Both ways of making a SigningKey initialise libsodium first.
 */
#include "snapshot/author.h"

#include "snapshot/base64.h"
#include "text/nfc.h"

#include <fmt/format.h>
#include <sodium.h>

namespace cedar::snapshot {
namespace {

void ensure_sodium() {
    // The static runs sodium_init once, even with concurrent callers, and keeps its result, so
    // after a failure every later call throws too. A result of 1 means already initialised, hence
    // the test for negatives only.
    static const int ready = sodium_init();
    if (ready < 0) {
        throw std::runtime_error("libsodium could not be initialised");
    }
}

}  // namespace

// The base class is initialised before key_, so the message is formatted before key is moved from.
UnknownPropertyError::UnknownPropertyError(std::string key)
    : std::invalid_argument(fmt::format("Unknown property '{}'", key)), key_(std::move(key)) {}

MissingPropertyError::MissingPropertyError(std::string key)
    : std::invalid_argument(fmt::format("Missing property '{}'", key)), key_(std::move(key)) {}

VerifyKey VerifyKey::from_bytes(std::string_view bytes) {
    if (bytes.size() != size) {
        throw std::invalid_argument("The key must be exactly 32 bytes long");
    }
    VerifyKey key;
    std::copy(bytes.begin(), bytes.end(), key.key_.begin());
    return key;
}

SigningKey SigningKey::generate() {
    ensure_sodium();
    std::array<unsigned char, seed_size> seed;
    randombytes_buf(seed.data(), seed.size());
    SigningKey key = from_seed(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
    // from_seed has already copied the seed into the key, so the stack copy can be wiped.
    sodium_memzero(seed.data(), seed.size());
    return key;
}

SigningKey SigningKey::from_seed(std::string_view seed) {
    if (seed.size() != seed_size) {
        throw std::invalid_argument("The seed must be exactly 32 bytes long");
    }
    ensure_sodium();
    SigningKey key;
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key;
    // libsodium's 64-byte secret key is the seed (bytes 0-31) followed by the public key (bytes
    // 32-63). That is why public_key can be dropped here, and seed() and verify_key() just slice
    // secret_.
    crypto_sign_seed_keypair(public_key.data(), key.secret_.data(), reinterpret_cast<const unsigned char*>(seed.data()));
    return key;
}

SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

std::string SigningKey::seed() const { return std::string(secret_.begin(), secret_.begin() + seed_size); }

VerifyKey SigningKey::verify_key() const {
    return VerifyKey::from_bytes(
        std::string_view(reinterpret_cast<const char*>(secret_.data()) + seed_size, VerifyKey::size));
}

std::string SigningKey::sign(std::string_view message) const {
    std::string signature(crypto_sign_BYTES, '\0');
    // The length output is null because a detached signature always fills crypto_sign_BYTES.
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret_.data());
    return signature;
}

RemoteAuthor::RemoteAuthor(std::string_view name, VerifyKey verify_key)
    : name_(text::normalize_nfc(name)), verify_key_(verify_key) {}

nlohmann::ordered_json RemoteAuthor::to_json() const {
    nlohmann::ordered_json out;
    out["name"] = name_;
    out["verify_key"] = base64_encode(verify_key_.bytes());
    return out;
}

LocalAuthor create_local_author(std::string name) { return LocalAuthor(std::move(name), SigningKey::generate()); }

RemoteAuthor create_author(std::string_view name, VerifyKey verify_key) { return RemoteAuthor(name, verify_key); }

RemoteAuthor create_author_from_json(const nlohmann::ordered_json& data) {
    if (!data.is_object()) {
        throw std::invalid_argument("An author must be a JSON object");
    }
    // Unknown keys are reported before missing ones: {"nme": "x"} fails on 'nme', not on the
    // absent 'name'.
    for (const auto& [key, value] : data.items()) {
        if (key != "name" && key != "verify_key") {
            throw UnknownPropertyError(key);
        }
    }
    for (const char* key : {"name", "verify_key"}) {
        if (!data.contains(key)) {
            // Must precede data[key], since operator[] on a const object requires the key to
            // exist.
            throw MissingPropertyError(key);
        }
        if (!data[key].is_string()) {
            throw std::invalid_argument(fmt::format("Author '{}' must be a string", key));
        }
    }
    // The string checks above make get_ref valid; from_bytes then rejects a decoded key that is
    // not 32 bytes.
    const auto key_bytes = base64_decode(data["verify_key"].get_ref<const std::string&>());
    return RemoteAuthor(data["name"].get_ref<const std::string&>(), VerifyKey::from_bytes(key_bytes));
}

}  // namespace cedar::snapshot
