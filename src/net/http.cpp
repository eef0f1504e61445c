/*
 * Helpers for HTTP header fields and text. Header names are compared without regard to case in
 * lookup and counting, and the bearer token check builds on both; the rest validate a field, name
 * a status and escape text.
 */
#include "net/http.h"

#include <boost/beast/http/status.hpp>
#include <sodium.h>

#include <algorithm>
#include <cctype>

namespace cedar::net {

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

bool has_bearer_token(const Headers& headers, std::string_view token) {
    // Zero or several Authorization fields are refused, so the lookup below cannot come back empty
    // and no choice between duplicates arises.
    if (count_headers(headers, "Authorization") != 1) {
        return false;
    }
    auto value = *find_header(headers, "Authorization");
    std::string expected = "Bearer ";
    expected.append(token);
    bool ascii = std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Lengths must match before the comparison, which reads `expected.size()` bytes from both
    // sides.
    if (value.size() != expected.size() || !ascii) {
        return false;
    }
    // Takes the same time wherever the first difference lies, so timing does not reveal how much
    // of a guess matched.
    return sodium_memcmp(value.data(), expected.data(), expected.size()) == 0;
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::size_t count_headers(const Headers& headers, std::string_view name) {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& field) { return same_name(field.first, name); }));
}

bool is_safe_header(std::string_view name, std::string_view value) {
    static constexpr std::string_view token_symbols = "!#$%&'*+-.^_`|~";
    bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || token_symbols.find(c) != std::string_view::npos;
    });
    // The explicit length 3 keeps the NUL in the set; without it the view would end after "\r\n".
    // A CR or LF in a value could start another header line.
    return name_ok && value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view reason_phrase(unsigned status) {
    auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
    return {reason.data(), reason.size()};
}

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // "/" is escaped too, so encode path segments one by one. Bytes of 0x80 and above are
        // escaped singly: 0xC3 0xA9 becomes "%C3%A9".
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace cedar::net
