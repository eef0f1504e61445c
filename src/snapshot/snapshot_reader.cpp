#include "snapshot/snapshot_reader.h"

#include "snapshot/base64.h"
#include "snapshot/signature.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

namespace cedar::snapshot {

namespace {

using ojson = nlohmann::ordered_json;

// A version is shown only when it is a number: any other value could be text of any kind
// (a capability among it), and error texts reach logs and API answers.
std::string shown_version(const ojson& value) {
    return value.is_number() ? value.dump() : fmt::format("<{}>", value.type_name());
}

}  // namespace

SnapshotDirectory read_snapshot_directory(const ojson& info) {
    const auto& children = info.at("children");
    const auto& metadata_entry = children.at("metadata").at(1);
    auto metadata_cap = grid::Capability::from_string(metadata_entry.at("ro_uri").get<std::string>());
    auto signature_text = metadata_entry.at("metadata").at("cedar_folder").at("author_signature").get<std::string>();
    return SnapshotDirectory{std::move(metadata_cap), std::move(signature_text), children.at("content").at(1)};
}

RemoteSnapshot read_remote_snapshot(grid::Capability snapshot_cap, const SnapshotDirectory& directory,
                                    std::string_view metadata_text) {
    // The parser's own error would quote the text around the fault, which lists the parents'
    // capabilities.
    auto metadata = ojson::parse(metadata_text, nullptr, false);
    if (metadata.is_discarded()) {
        throw std::invalid_argument("Snapshot metadata is not valid JSON");
    }
    if (!metadata.is_object() || !metadata.contains("snapshot_version")) {
        throw std::invalid_argument("No 'snapshot_version' in snapshot metadata");
    }
    if (metadata.at("snapshot_version") != SNAPSHOT_VERSION) {
        throw std::invalid_argument(fmt::format("Unknown snapshot_version '{}' (not '{}')",
                                                shown_version(metadata.at("snapshot_version")), SNAPSHOT_VERSION));
    }
    auto relpath = metadata.at("relpath").get<std::string>();
    std::optional<grid::Capability> content_cap;
    const auto& content_entry = directory.content_entry;
    if (content_entry.contains("ro_uri") && !content_entry.at("ro_uri").is_null()) {
        content_cap = grid::Capability::from_string(content_entry.at("ro_uri").get<std::string>());
        // Only an immutable file can be downloaded as a file's content and stays the same
        // bytes for ever; a directory or a mutable object named here would be refused by the
        // node at every download attempt, or change under the signature.
        const auto kind = content_cap->kind();
        if (kind != grid::CapabilityKind::chk && kind != grid::CapabilityKind::lit) {
            throw std::invalid_argument("Snapshot content is not an immutable file");
        }
    }
    auto author = create_author_from_json(metadata.at("author"));
    verify_snapshot_signature(author, base64_decode(directory.signature_text), content_cap, directory.metadata_cap,
                              relpath);
    auto parents = metadata.at("parents").get<std::vector<std::string>>();
    return RemoteSnapshot{std::move(relpath),        std::move(author),      std::move(metadata),
                          std::move(snapshot_cap),   std::move(parents),     std::move(content_cap),
                          directory.metadata_cap};
}

}  // namespace cedar::snapshot
