/*
 * Converts a node address between its one-line form and its parts, mints access tokens, and loads
 * what a client needs from a node directory. Parsing an address and reading a directory share the
 * same checks on pin and token, so a value of the wrong form is refused before it is returned.
 * Formatting checks nothing and relies on its caller to pass well-formed parts.
 */
#include "grid/node_access.h"

#include "fs/files.h"
#include "grid/base32.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace cedar::grid {

namespace {

// The result is a view into the caller's buffer, which must outlive it; blank text gives an empty
// view.
std::string_view trimmed(std::string_view text) {
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

constexpr std::string_view pin_prefix = "sha256=";
constexpr std::string_view token_prefix = "token=";

}  // namespace

std::string format_node_address(const NodeAddress& address) {
    return fmt::format("{}#{}{}&{}{}", address.url, pin_prefix, address.pin, token_prefix, address.token);
}

NodeAddress parse_node_address(std::string_view text) {
    text = trimmed(text);
    auto hash = text.find('#');
    if (hash == std::string_view::npos) {
        throw std::invalid_argument("the node address has no \"#sha256=...&token=...\" part");
    }
    NodeAddress address;
    address.url = std::string(text.substr(0, hash));
    auto url = boost::urls::parse_absolute_uri(address.url);
    if (!url || url->scheme() != "https" || url->host().empty() || !url->has_port() ||
        url->encoded_path() != "/" || url->has_query() || url->has_userinfo()) {
        throw std::invalid_argument("the node address does not begin with https://HOST:PORT/");
    }
    auto fragment = text.substr(hash + 1);
    auto amp = fragment.find('&');
    // Without an '&', `amp` is npos and the whole fragment becomes the pin, leaving the token
    // empty for the check below to refuse. A second '&' would stay in the token, whose alphabet
    // excludes it.
    auto pin = fragment.substr(0, amp);
    auto token = amp == std::string_view::npos ? std::string_view() : fragment.substr(amp + 1);
    if (!pin.starts_with(pin_prefix) || !net::is_certificate_pin(pin.substr(pin_prefix.size()))) {
        throw std::invalid_argument("the node address has no certificate fingerprint \"sha256=\" of 64 hex digits");
    }
    if (!token.starts_with(token_prefix) || !is_access_token_text(token.substr(token_prefix.size()))) {
        throw std::invalid_argument("the node address has no well-formed \"token=\" after the fingerprint");
    }
    address.pin = std::string(pin.substr(pin_prefix.size()));
    address.token = std::string(token.substr(token_prefix.size()));
    return address;
}

bool is_access_token_text(std::string_view text) {
    return text.size() >= 16 && text.size() <= 256 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
           });
}

std::string make_access_token() {
    std::string bytes(32, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    auto token = base32_encode(bytes);
    // Only the raw bytes are wiped; the encoded token lives on in the returned string.
    sodium_memzero(bytes.data(), bytes.size());
    return token;
}

NodeAccess read_node_access(const std::filesystem::path& node_directory) {
    auto read = [&](const char* name) {
        try {
            return fs::read_file(node_directory / name);
        } catch (const std::exception&) {
            // The original exception is replaced, so callers see one error type that names the
            // file and directory.
            throw std::runtime_error(fmt::format("cannot read {} in the node directory '{}'", name,
                                                 node_directory.string()));
        }
    };
    NodeAccess access;
    auto url_text = read(node_url_file_name);
    access.url = std::string(trimmed(url_text));
    // Any other URL returns here with null `tls` and no token, so the pin and token files need not
    // exist.
    if (!access.url.starts_with("https:")) {
        return access;
    }
    auto pin_text = read(node_pin_file_name);
    auto pin = trimmed(pin_text);
    if (!pin.starts_with(pin_prefix) || !net::is_certificate_pin(pin.substr(pin_prefix.size()))) {
        throw std::runtime_error(fmt::format("{} in '{}' is not one line \"sha256=\" and 64 hex digits",
                                             node_pin_file_name, node_directory.string()));
    }
    auto token_text = read(node_token_file_name);
    // Copied into its own string before the wipe, because a view into `token_text` would then show
    // only zeros.
    auto token = std::string(trimmed(token_text));
    sodium_memzero(token_text.data(), token_text.size());
    if (!is_access_token_text(token)) {
        throw std::runtime_error(
            fmt::format("{} in '{}' holds no well-formed token", node_token_file_name, node_directory.string()));
    }
    access.tls = std::make_shared<net::TlsClientContext>(std::string(pin.substr(pin_prefix.size())));
    access.token = std::move(token);
    return access;
}

bool is_connected_node_directory(const std::filesystem::path& node_directory) {
    std::error_code ec;
    // With `ec` passed, a failed lookup answers false instead of throwing.
    return std::filesystem::exists(node_directory / node_pin_file_name, ec);
}

}  // namespace cedar::grid
