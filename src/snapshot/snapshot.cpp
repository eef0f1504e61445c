/*
 * Compares published snapshots and reads their time, and builds local snapshots, opens their
 * content and carries them through JSON. Writing and reading JSON are mirror images that both
 * recurse through parents_local, so one call handles a snapshot with its whole tree of local
 * ancestors. The text entry point only parses, and the value version then checks the shape and
 * constructs the objects. What the JSON does not hold comes from the caller (the author) or keeps
 * its default.
 */
#include "snapshot/snapshot.h"

#include "snapshot/live_snapshots.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <system_error>

namespace cedar::snapshot {

bool operator==(const RemoteSnapshot& a, const RemoteSnapshot& b) {
    // Member order counts in the metadata comparison, because ordered_json compares its objects as
    // sequences.
    return a.relpath == b.relpath && a.author == b.author && a.metadata == b.metadata &&
           a.capability == b.capability && a.parents_raw == b.parents_raw && a.content_cap == b.content_cap &&
           a.metadata_cap == b.metadata_cap;
}

std::int64_t modification_time(const RemoteSnapshot& snapshot) {
    // On metadata that is not an object, find() gives end(), so it is refused as missing the
    // member.
    auto found = snapshot.metadata.find("modification_time");
    if (found == snapshot.metadata.end()) {
        throw std::invalid_argument("The snapshot has no modification_time");
    }
    const auto& value = *found;
    // Integers are taken before any conversion to double, which could not hold every value above
    // 2^53 exactly.
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    // A time outside what a signed 64-bit count holds cannot be converted (and names no real
    // moment); it is refused like a time that is not a number.
    if (value.is_number() && std::isfinite(value.get<double>()) && std::fabs(value.get<double>()) < 9.0e18) {
        // The cast drops the fraction towards zero: 1700000000.75 gives 1700000000. The bound
        // 9.0e18 lies below 2^63 (about 9.22e18), so the cast cannot overflow.
        return static_cast<std::int64_t>(value.get<double>());
    }
    throw std::invalid_argument("The snapshot's modification_time is not a number");
}

// The fields that are not parameters, such as in_place and content_in_database, are set by the
// maker afterwards; until then a snapshot without content_path counts as a deletion.
LocalSnapshot::LocalSnapshot(std::string relpath_, LocalAuthor author_, nlohmann::ordered_json metadata_,
                             std::optional<std::filesystem::path> content_path_,
                             std::vector<std::shared_ptr<LocalSnapshot>> parents_local_,
                             std::vector<grid::Capability> parents_remote_, std::optional<Identifier> identifier_)
    : relpath(std::move(relpath_)),
      author(std::move(author_)),
      metadata(std::move(metadata_)),
      content_path(std::move(content_path_)),
      parents_local(std::move(parents_local_)),
      parents_remote(std::move(parents_remote_)),
      identifier(identifier_ ? *identifier_ : new_identifier()) {}

InPlaceContentChanged::InPlaceContentChanged(Identifier identifier_, const std::string& relpath)
    : std::runtime_error(fmt::format("{} changed while its snapshot waited to be uploaded", relpath)),
      identifier(identifier_) {}

// Runs for copies too, which carry the same identifier as their source.
LocalSnapshot::~LocalSnapshot() { forget_dead_snapshot(identifier); }

std::ifstream LocalSnapshot::get_content_producer() const {
    if (!content_path) {
        throw std::logic_error("a deletion snapshot has no content");
    }
    std::ifstream in(*content_path, std::ios::binary);
    if (!in) {
        // errno is read straight after the failed open, before another call can overwrite it.
        throw std::system_error(errno, std::generic_category(), "cannot open stashed content");
    }
    return in;
}

// An ancestor reachable through two parents is written out under each of them, and reading the
// text back makes a separate object for each occurrence, with the same identifier.
nlohmann::ordered_json LocalSnapshot::to_json_value() const {
    nlohmann::ordered_json out;
    out["relpath"] = relpath;
    out["metadata"] = metadata;
    out["identifier"] = identifier_to_string(identifier);
    out["content_path"] = content_path ? nlohmann::ordered_json(content_path->string()) : nullptr;
    // Made an array explicitly: a default-constructed value would be written as null when there
    // are no parents, and from_json_value accepts only an array.
    auto parents = nlohmann::ordered_json::array();
    for (const auto& parent : parents_local) {
        parents.push_back(parent->to_json_value());
    }
    out["parents_local"] = std::move(parents);
    return out;
}

std::shared_ptr<LocalSnapshot> LocalSnapshot::from_json(std::string_view text, const LocalAuthor& author) {
    nlohmann::ordered_json data;
    try {
        data = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        throw std::invalid_argument(std::string("Invalid local snapshot JSON: ") + e.what());
    }
    return from_json_value(data, author);
}

std::shared_ptr<LocalSnapshot> LocalSnapshot::from_json_value(const nlohmann::ordered_json& data,
                                                              const LocalAuthor& author) {
    // Returns a reference into `data`, so `data` must outlive the results. The checks run in this
    // order because a const operator[] must not be used on a missing key.
    auto require = [&](const char* key, auto check) -> const nlohmann::ordered_json& {
        if (!data.is_object() || !data.contains(key) || !check(data[key])) {
            throw std::invalid_argument(std::string("Invalid local snapshot JSON: bad or missing '") + key + "'");
        }
        return data[key];
    };
    const auto& relpath = require("relpath", [](const auto& v) { return v.is_string(); });
    const auto& metadata = require("metadata", [](const auto& v) { return v.is_object(); });
    const auto& identifier = require("identifier", [](const auto& v) { return v.is_string(); });
    // The member must be present even without a content file, as null; leaving it out is an error.
    const auto& content_path = require("content_path", [](const auto& v) { return v.is_string() || v.is_null(); });
    const auto& parents = require("parents_local", [](const auto& v) { return v.is_array(); });

    std::vector<std::shared_ptr<LocalSnapshot>> parents_local;
    // Parents are built before their child, whose constructor takes them; one malformed ancestor
    // fails the whole tree.
    for (const auto& parent : parents) {
        parents_local.push_back(from_json_value(parent, author));
    }
    std::optional<std::filesystem::path> path;
    if (content_path.is_string()) {
        path = content_path.get<std::string>();
    }
    return std::make_shared<LocalSnapshot>(relpath.get<std::string>(), author, metadata, std::move(path),
                                           std::move(parents_local), std::vector<grid::Capability>{},
                                           parse_identifier(identifier.get<std::string>()));
}

}  // namespace cedar::snapshot
