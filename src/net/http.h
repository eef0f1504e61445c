// Pieces shared by the HTTP/1.1 server and client: header lists, file bodies and the wire
// form of a message head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cedar::net {

// Header fields in the order they were received or are to be sent; names compare without
// regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> find_header(const Headers& headers, std::string_view name);
std::size_t count_headers(const Headers& headers, std::string_view name);

// Whether a field can be written into a message head as it stands: the name is a token and the
// value holds no CR, LF or NUL, so that it can neither end the head early nor smuggle in
// fields of its own.
bool is_safe_header(std::string_view name, std::string_view value);

// Whether the headers hold exactly one "Authorization" field and it is "Bearer {token}". The
// comparison takes the same time wherever the first difference lies (the length of a token is
// no secret); values of another length or with non-ASCII bytes never match.
bool has_bearer_token(const Headers& headers, std::string_view token);

// A message body that is streamed from a file on disk instead of being held in memory.
struct FileBody {
    std::filesystem::path path;
};

// The standard reason phrase of a status code ("Not Found"), or "Unknown".
std::string_view reason_phrase(unsigned status);

// Chunk size for streaming bodies between sockets and files.
inline constexpr std::size_t stream_chunk_size = 256 * 1024;

// Percent-encodes `text` as one URL path segment or query value: everything but unreserved
// characters is escaped, "/" included, so the text always travels as exactly one segment.
std::string percent_encode(std::string_view text);

}  // namespace cedar::net
