// PieceFileWriter against real files: what arrives in pieces is what the file holds, whatever
// the size announced and however the last piece ends, and a writer dropped halfway leaves the
// loop and the file in order.
#include "fs/piece_file_writer.h"

#include "support/loop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace cedar::fs {
namespace {

using testing::run;

struct PieceFileWriterTest : ::testing::Test {
    std::filesystem::path dir;
    void SetUp() override {
        char templ[] = "/tmp/cedar-pieces-XXXXXX";
        dir = ::mkdtemp(templ);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    static std::string content(std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>((i * 131 + i / 4096) % 251);
        }
        return bytes;
    }

    // Hands `bytes` to a writer in whole pieces (the last shorter, perhaps empty) and returns
    // what the file then holds.
    std::string write_through(const std::string& bytes, std::uint64_t announced) {
        auto path = dir / "file";
        auto fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        run(io, [&]() -> asio::awaitable<void> {
            PieceFileWriter writer(io.get_executor(), std::move(fd), path, announced);
            std::size_t at = 0;
            for (;;) {
                char* piece = co_await writer.next_piece();
                auto n = std::min(PieceFileWriter::piece_size, bytes.size() - at);
                std::memcpy(piece, bytes.data() + at, n);
                writer.write_piece(n);
                at += n;
                if (n < PieceFileWriter::piece_size) break;
            }
            auto written = co_await writer.finish();
            written.close(path);
        }());
        return read_file(path);
    }

    asio::io_context io;
};

TEST_F(PieceFileWriterTest, the_file_holds_exactly_what_was_handed_in) {
    constexpr auto piece = PieceFileWriter::piece_size;
    struct Case {
        std::size_t size;
        std::uint64_t announced;
    };
    for (auto c : {Case{0, 0}, Case{1, 1}, Case{4095, 4095}, Case{piece, piece}, Case{piece + 1, piece + 1},
                   Case{9 * piece + 4096 * 3 + 7, 9 * piece + 4096 * 3 + 7},
                   // The node sent less, or more, than the capability announced.
                   Case{2 * piece + 100, 4 * piece}, Case{3 * piece + 5, piece}}) {
        auto bytes = content(c.size);
        EXPECT_TRUE(write_through(bytes, c.announced) == bytes) << c.size << " announced " << c.announced;
    }
}

TEST_F(PieceFileWriterTest, a_writer_dropped_with_pieces_in_flight_leaves_the_loop_working) {
    auto path = dir / "file";
    auto bytes = content(PieceFileWriter::piece_size);
    run(io, [&]() -> asio::awaitable<void> {
        PieceFileWriter writer(io.get_executor(), open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600), path,
                               8 * PieceFileWriter::piece_size);
        for (std::size_t i = 0; i < PieceFileWriter::pieces_in_flight; ++i) {
            char* piece = co_await writer.next_piece();
            std::memcpy(piece, bytes.data(), bytes.size());
            writer.write_piece(bytes.size());
        }
    }());
    // The answers of the writes still come back to the loop, after their writer is gone.
    io.restart();
    io.run();
    EXPECT_EQ(std::filesystem::file_size(path), 8 * PieceFileWriter::piece_size);
}

}  // namespace
}  // namespace cedar::fs
