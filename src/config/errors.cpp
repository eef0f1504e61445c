/*
 * Builds the errors that the HTTP API reports, each with an optional status, a reason and optional
 * extra JSON members. The constructor checks the extra members, so to_json can merge them without
 * looking for a clash.
 */
#include "config/errors.h"
#include <fmt/format.h>

namespace cedar::config {

namespace {

nlohmann::ordered_json checked_extra_fields(nlohmann::ordered_json extra_fields) {
    if (extra_fields.is_null()) return extra_fields;
    if (!extra_fields.is_object()) {
        throw std::invalid_argument("'extra_fields' must be a mapping");
    }
    // A "reason" here would overwrite the error's own text when to_json copies the members. Null
    // and an empty object both pass and add nothing.
    if (extra_fields.contains("reason")) {
        throw std::invalid_argument("'extra_fields' must not have ['reason'] keys.");
    }
    return extra_fields;
}

}  // namespace

APIError::APIError(std::optional<int> code, std::string reason, nlohmann::ordered_json extra_fields)
    : std::runtime_error(reason),
      code_(code),
      reason_(std::move(reason)),
      extra_fields_(checked_extra_fields(std::move(extra_fields))) {}

APIError APIError::from_exception(std::optional<int> code, const std::exception& failure,
                                  std::optional<std::string_view> prefix) {
    if (prefix) return APIError(code, fmt::format("{}: {}", *prefix, failure.what()));
    return APIError(code, failure.what());
}

nlohmann::ordered_json APIError::to_json() const {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    // Added first because ordered_json keeps insertion order.
    body["reason"] = reason_;
    if (extra_fields_.is_object()) {
        for (const auto& [key, value] : extra_fields_.items()) {
            body[key] = value;
        }
    }
    return body;
}

NoSuchCedarFolder::NoSuchCedarFolder(const std::string& name)
    : APIError(404, fmt::format("No such cedar-folder '{}'", name)) {}

InvalidCedarFolderName::InvalidCedarFolderName(const std::string& name, int code)
    : APIError(code,
               "Cedar folder names cannot contain '/', '\\', control characters or unassigned characters."),
      name_(name) {}

}  // namespace cedar::config
