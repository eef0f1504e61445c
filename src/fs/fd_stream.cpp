/*
 * Refills a stream buffer directly from a descriptor, one read at a time, once the bytes of the
 * previous read are used up.
 */
#include "fs/fd_stream.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace cedar::fs {

FdInputBuffer::int_type FdInputBuffer::underflow() {
    if (gptr() < egptr()) {
        return traits_type::to_int_type(*gptr());
    }
    ssize_t got = 0;
    do {
        got = ::read(fd_.get(), buffer_.data(), buffer_.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        // std::istream turns an exception from its buffer into badbit.
        throw std::system_error(errno, std::generic_category(), "cannot read file");
    }
    if (got == 0) {
        return traits_type::eof();
    }
    // Only the bytes just read become readable: after a read of 100, the stale rest of the array
    // stays out of reach.
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    return traits_type::to_int_type(*gptr());
}

}  // namespace cedar::fs
