/*
 * Builds the text that ties a snapshot's parts together, and signs or verifies it with Ed25519.
 * Signing and verifying share one builder, so a change to that text makes existing signatures
 * fail.
 */
#include "snapshot/signature.h"

#include <sodium.h>

namespace cedar::snapshot {

std::string snapshot_signature_string(std::string_view relpath, const std::optional<grid::Capability>& content_capability,
                                      const grid::Capability& metadata_capability) {
    std::string text = "cedar-folder-snapshot-v1\n";
    // For a deletion the line stays present but empty, so the text is the version line, a blank
    // line, the metadata capability and the relpath.
    if (content_capability) {
        text += content_capability->danger_real_capability_string();
    }
    text += '\n';
    text += metadata_capability.danger_real_capability_string();
    text += '\n';
    text += relpath;
    text += '\n';
    return text;
}

std::string sign_snapshot(const LocalAuthor& local_author, std::string_view relpath,
                          const std::optional<grid::Capability>& content_capability,
                          const grid::Capability& metadata_capability) {
    return local_author.signing_key().sign(
        snapshot_signature_string(relpath, content_capability, metadata_capability));
}

void verify_snapshot_signature(const RemoteAuthor& remote_author, std::string_view signature,
                               const std::optional<grid::Capability>& content_capability,
                               const grid::Capability& metadata_capability, std::string_view relpath) {
    // libsodium takes no signature length and reads 64 bytes, so the length must be settled before
    // the call.
    if (signature.size() != signature_size) {
        throw std::invalid_argument("The signature must be exactly 64 bytes long");
    }
    const std::string text = snapshot_signature_string(relpath, content_capability, metadata_capability);
    // The result is 0 only when signature, text and key match; anything else becomes an exception,
    // so a caller cannot overlook it as a return value.
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                    reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                    remote_author.verify_key().data()) != 0) {
        throw BadSignatureError();
    }
}

}  // namespace cedar::snapshot
