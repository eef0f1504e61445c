// Sending part of a file as a message body, for the HTTP server (answers streamed from a file)
// and the HTTP client (request bodies streamed from a file). Included by their .cpp files only.
//
// In clear the kernel moves the bytes from the file to the socket (sendfile(2)): they are not
// copied through this process, which on a large transfer is most of what sending costs.
// Through TLS they are read and encrypted a chunk at a time.
#pragma once

#include "async/asio.h"
#include "net/stream.h"
#include "net/timeout.h"

#include <boost/system/error_code.hpp>

#include <cstdint>

namespace cedar::net {

struct FileSendResult {
    // The connection failed, was cancelled, or the peer took nothing for the time limit:
    // nothing more can be sent on it.
    boost::system::error_code error;
    // The file ended before the length asked for: it shrank after its size was taken.
    bool file_ended_early = false;

    bool sent() const { return !error && !file_ended_early; }
};

// Sends bytes [0, length) of the open file `fd` (its file offset is neither used nor moved),
// waiting at most `limit` each time for the peer to take more.
asio::awaitable<FileSendResult> send_file(Stream& stream, int fd, std::uint64_t length, Timeout limit);

}  // namespace cedar::net
