// Reading an already opened file as a std::istream.
//
// Content that must come from one particular file (the one that was checked, not whatever its
// name leads to a moment later) is read through the descriptor that was checked. The stream
// owns the descriptor and closes it when dropped.
#pragma once

#include "fs/files.h"

#include <array>
#include <istream>
#include <streambuf>

namespace cedar::fs {

class FdInputBuffer : public std::streambuf {
public:
    explicit FdInputBuffer(UniqueFd fd) : fd_(std::move(fd)) {}

protected:
    // A failed read ends the stream with its error: the stream then reports failure rather
    // than a short file.
    int_type underflow() override;

private:
    UniqueFd fd_;
    std::array<char, 65536> buffer_{};
};

class FdInputStream : public std::istream {
public:
    explicit FdInputStream(UniqueFd fd) : std::istream(nullptr), buffer_(std::move(fd)) { rdbuf(&buffer_); }

private:
    FdInputBuffer buffer_;
};

}  // namespace cedar::fs
