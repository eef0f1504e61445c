#include "snapshot/create_snapshot.h"

#include "fs/files.h"
#include "grid/hashutil.h"
#include "snapshot/live_snapshots.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <system_error>

namespace cedar::snapshot {
namespace {

// Owns one descriptor, so that an exception during the copy still closes it. The destructor
// ignores a failing close; the success path calls close() to have the error reported.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    int get() const { return fd_; }

    void close() {
        // Cleared before closing, so the destructor does not close the same number again, even
        // when this throws.
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "closing the stash file");
        }
    }

private:
    int fd_;
};

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // A write may take fewer bytes than asked: if 40 of 100 are taken, the loop goes on with
        // the remaining 60. An interrupted call is repeated with the same range.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "writing the stash file");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::int64_t now_seconds(const async::Clock& clock) {
    // Rounds down rather than towards zero: 250.7 gives 250 and -1.5 gives -2.
    return static_cast<std::int64_t>(std::floor(clock.now()));
}

}  // namespace

// Returns the path and an open, write-only descriptor that the caller must close. Only a name that
// is already taken leads to another attempt; other errors, such as a missing directory, throw at
// once.
std::pair<std::filesystem::path, int> create_stash_file(const std::filesystem::path& snapshot_stash_dir) {
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium could not be initialised");
    }
    // 128 random bits make a collision practically impossible; O_EXCL makes one harmless.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string random(16, '\0');
        randombytes_buf(random.data(), random.size());
        auto path = snapshot_stash_dir / ("snap" + grid::to_hex(random));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            return {std::move(path), fd};
        }
        if (errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(), "creating a stash file");
        }
    }
    throw std::system_error(EEXIST, std::generic_category(), "creating a stash file");
}

asio::awaitable<std::shared_ptr<LocalSnapshot>> create_snapshot(
    std::string relpath, LocalAuthor author, std::unique_ptr<std::istream> data_producer,
    std::filesystem::path snapshot_stash_dir, const async::Clock& clock, std::vector<SnapshotParent> parents,
    std::vector<std::string> raw_remote_parents, std::optional<std::int64_t> modified_time,
    async::Cooperator* cooperator, StashFlush flush, std::optional<std::size_t> in_database_up_to) {
    std::vector<std::shared_ptr<LocalSnapshot>> parents_local;
    std::vector<grid::Capability> parents_remote;
    for (std::size_t i = 0; i < parents.size(); ++i) {
        if (auto* local = std::get_if<std::shared_ptr<LocalSnapshot>>(&parents[i])) {
            if (!*local) {
                throw std::invalid_argument(
                    fmt::format("Parent {} is type {} not LocalSnapshot or RemoteSnapshot", i, "null"));
            }
            parents_local.push_back(*local);
        } else {
            parents_remote.push_back(std::get<RemoteSnapshot>(parents[i]).capability);
        }
    }
    for (const auto& raw : raw_remote_parents) {
        parents_remote.push_back(grid::Capability::from_string(raw));
    }

    std::optional<std::filesystem::path> content_path;
    std::shared_ptr<const std::string> content_bytes;
    // What was read looking for the end of a small file's content, when it turned out longer:
    // the start of what is stashed.
    std::string head;
    if (data_producer && in_database_up_to) {
        // One byte more than the limit tells content of exactly the limit from longer content.
        // Read into a buffer not zeroed first, then kept at its exact size: most such files are
        // far smaller than the limit.
        const auto room = *in_database_up_to + 1;
        auto buffer = std::make_unique_for_overwrite<char[]>(room);
        data_producer->read(buffer.get(), static_cast<std::streamsize>(room));
        if (data_producer->bad()) {
            throw std::runtime_error("reading the content to stash failed");
        }
        head.assign(buffer.get(), static_cast<std::size_t>(data_producer->gcount()));
        if (head.size() <= *in_database_up_to) {
            content_bytes = std::make_shared<const std::string>(std::move(head));
            data_producer.reset();
        }
    }
    if (data_producer) {
        auto [path, fd] = create_stash_file(snapshot_stash_dir);
        content_path = path;
        FileDescriptor file(fd);
        std::optional<async::Cooperator> own_cooperator;
        if (!cooperator) {
            own_cooperator.emplace(co_await asio::this_coro::executor);
            cooperator = &*own_cooperator;
        }
        // Not zeroed first: every file stashed would pay for clearing a whole chunk.
        auto buffer = std::make_unique_for_overwrite<char[]>(stash_chunk_size);
        std::istream& in = *data_producer;
        write_all(file.get(), head.data(), head.size());
        co_await cooperator->run([&] {
            in.read(buffer.get(), static_cast<std::streamsize>(stash_chunk_size));
            if (in.bad()) {
                throw std::runtime_error("reading the content to stash failed");
            }
            const auto n = static_cast<std::size_t>(in.gcount());
            if (n == 0) {
                return false;
            }
            write_all(file.get(), buffer.get(), n);
            return true;
        });
        // The snapshot's row is committed next, naming this file as its content; were the
        // content still only in the page cache, a power loss could leave the row with a short
        // or empty file, which would then be uploaded as the file's new version.
        if (flush == StashFlush::now && ::fsync(file.get()) != 0) {
            throw std::system_error(errno, std::generic_category(), "flushing the stash file");
        }
        file.close();
        // The file is new in the stash directory: its name is durable only once the directory
        // is flushed too, and the row that names it is committed next.
        if (flush == StashFlush::now) fs::sync_directory(snapshot_stash_dir);
    }

    const std::int64_t now = now_seconds(clock);
    nlohmann::ordered_json metadata;
    metadata["mtime"] = modified_time.value_or(now);
    metadata["ctime"] = now;

    auto made = make_live_snapshot(std::move(relpath), std::move(author), std::move(metadata), std::move(content_path),
                                   std::move(parents_local), std::move(parents_remote));
    if (content_bytes) {
        made->content_in_database = true;
        made->content_bytes = std::move(content_bytes);
    }
    co_return made;
}

}  // namespace cedar::snapshot
