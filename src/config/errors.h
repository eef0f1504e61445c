// Failures that the HTTP API reports to its clients, and the lookup error of the stores.
//
// `APIError` carries an HTTP status code (optional), a reason (its text) and optional extra
// JSON members; the API turns one into the status line and the body {"reason": ..., ...}.
// `NoSuchCedarFolder` and `InvalidCedarFolderName` are the two fixed kinds the configuration
// raises itself. Other failures use the standard exceptions: std::invalid_argument for bad
// values (the API answers 400 where it says so), `NotFound` (a std::out_of_range) for absent
// rows.
#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cedar::config {

class APIError : public std::runtime_error {
public:
    // `extra_fields` must be null or a JSON object without the key "reason"; otherwise throws
    // std::invalid_argument "'extra_fields' must not have ['reason'] keys.".
    APIError(std::optional<int> code, std::string reason, nlohmann::ordered_json extra_fields = nullptr);

    // reason = "{prefix}: {failure text}", or just the failure text without a prefix.
    static APIError from_exception(std::optional<int> code, const std::exception& failure,
                                   std::optional<std::string_view> prefix = std::nullopt);

    const std::optional<int>& code() const { return code_; }
    const std::string& reason() const { return reason_; }
    const nlohmann::ordered_json& extra_fields() const { return extra_fields_; }

    // {"reason": reason, ...extra_fields}, "reason" first.
    nlohmann::ordered_json to_json() const;

private:
    std::optional<int> code_;
    std::string reason_;
    nlohmann::ordered_json extra_fields_;
};

class NoSuchCedarFolder : public APIError {
public:
    explicit NoSuchCedarFolder(const std::string& name);
};

class InvalidCedarFolderName : public APIError {
public:
    explicit InvalidCedarFolderName(const std::string& name, int code = 400);

    const std::string& name() const { return name_; }

private:
    std::string name_;
};

// A row that callers expect may be missing (no local snapshot for a relpath, no remote snapshot
// recorded yet). Carries the key that was looked up.
class NotFound : public std::out_of_range {
public:
    explicit NotFound(std::string key) : std::out_of_range(key), key_(std::move(key)) {}
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

}  // namespace cedar::config
