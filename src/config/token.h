// The API token: 32 random bytes as URL-safe base64 with padding (44 ASCII characters, the
// last one "="), sent as the bearer token of every API request.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace cedar::config {

class ITokenProvider {
public:
    virtual ~ITokenProvider() = default;
    // The current token (made and stored first if there is none).
    virtual std::string get() = 0;
    // Makes, stores and returns a new token.
    virtual std::string rotate() = 0;
};

// A fresh token from the operating system's secure random source.
std::string generate_api_token();

// Keeps the token in a file (readable and writable by its owner only, no line end) and in
// memory. The file is read once; if it cannot be read, a new token is made and written.
class FilesystemTokenProvider final : public ITokenProvider {
public:
    explicit FilesystemTokenProvider(std::filesystem::path path) : path_(std::move(path)) {}

    std::string get() override;
    std::string rotate() override;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::optional<std::string> token_;
};

}  // namespace cedar::config
