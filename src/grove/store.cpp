#include "grove/store.h"

#include "db/schema.h"
#include "grid/base32.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace cedar::grove {

namespace {

using db::Blob;

// Writes are handed to the disk in stretches of this size as an upload arrives.
constexpr std::uint64_t writeback_stretch = 8 * 1024 * 1024;
constexpr std::size_t write_buffer_size = 1024 * 1024;
// The worker checkpoints once the log holds this many frames (pages) since its last reuse.
constexpr int checkpoint_frames = 4096;
// Database pages kept in memory by each connection. The operating system caches the file as
// well, so a page read again costs a system call, not a disk access: the node stays small while
// idle rather than holding what its largest listings read.
constexpr int loop_page_cache_kib = 1024;

const db::Schema& store_schema() {
    static const db::Schema schema({
        // Stores made before the store carried a version hold these tables at version 0,
        // hence "IF NOT EXISTS": upgrading such a store adopts its tables as they are.
        db::SchemaUpgrade{{
            "CREATE TABLE IF NOT EXISTS immutables ("
            " storage_index BLOB PRIMARY KEY, uri_extension_hash BLOB NOT NULL, needed INTEGER NOT NULL,"
            " total INTEGER NOT NULL, size INTEGER NOT NULL, directory INTEGER NOT NULL)",
            "CREATE TABLE IF NOT EXISTS mutable_directories ("
            " storage_index BLOB PRIMARY KEY, fingerprint BLOB NOT NULL)",
            "CREATE TABLE IF NOT EXISTS entries ("
            " directory BLOB NOT NULL, name TEXT NOT NULL, child TEXT NOT NULL, metadata TEXT NOT NULL,"
            " PRIMARY KEY (directory, name)) WITHOUT ROWID",
        }},
        // Version 2 stored objects unflushed and flushed them before the next mutable change:
        // this is the rowid up to which they were known durable.
        db::SchemaUpgrade{{
            "CREATE TABLE durable_immutables (id INTEGER PRIMARY KEY CHECK (id = 0), upto INTEGER NOT NULL)",
            "INSERT INTO durable_immutables SELECT 0, coalesce(max(rowid), 0) FROM immutables",
        }},
        // Small objects become rows (content NULL: the object is a file), directories get a
        // generation, and every row is durable with its content, so the mark goes.
        db::SchemaUpgrade{{
            "ALTER TABLE immutables ADD COLUMN content BLOB",
            "ALTER TABLE mutable_directories ADD COLUMN generation INTEGER NOT NULL DEFAULT 0",
            "DROP TABLE durable_immutables",
            "CREATE TABLE openings (id INTEGER PRIMARY KEY CHECK (id = 0), count INTEGER NOT NULL)",
            "INSERT INTO openings VALUES (0, 0)",
        }},
        // Each entry carries the generation of the change that last linked it, so that a
        // listing can hold only what changed since a generation. Entries linked before get
        // their directory's generation: a reader of any older one sees them as changed.
        db::SchemaUpgrade{{
            "ALTER TABLE entries ADD COLUMN generation INTEGER NOT NULL DEFAULT 0",
            "UPDATE entries SET generation = coalesce("
            " (SELECT generation FROM mutable_directories WHERE storage_index = entries.directory), 0)",
            "CREATE INDEX entries_by_generation ON entries (directory, generation)",
        }},
    });
    return schema;
}

class SystemFlush final : public StoreFlush {
public:
    void flush_file(int fd, const std::filesystem::path& path) override {
        if (::fdatasync(fd) != 0) {
            fs::throw_errno("cannot flush", path);
        }
    }
    void flush_directory(const std::filesystem::path& dir) override { fs::sync_directory(dir); }
    void flush_log(int fd, const std::filesystem::path& path) override {
        if (::fdatasync(fd) != 0) {
            fs::throw_errno("cannot flush", path);
        }
    }
    void flush_database(int fd, const std::filesystem::path& path) override {
        if (::fdatasync(fd) != 0) {
            fs::throw_errno("cannot flush", path);
        }
    }
};

int count_log_frames(void* store_frames, sqlite3*, const char*, int frames) {
    *static_cast<int*>(store_frames) = frames;
    return SQLITE_OK;
}

void write_all(int fd, std::string_view data, const std::filesystem::path& path) {
    while (!data.empty()) {
        auto n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fs::throw_errno("cannot write", path);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

StoreFlush& system_flush() {
    static SystemFlush flush;
    return flush;
}

// ---------------------------------------------------------------------------------------------
// ObjectFile

ObjectFile::ObjectFile(const std::filesystem::path& tmp_dir, FlushWorker& worker) : worker_(worker) {
    std::string pattern = (tmp_dir / "upload-XXXXXX").string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        fs::throw_errno("cannot create temporary file", tmp_dir);
    }
    fd_ = std::make_shared<fs::UniqueFd>(fd);
    path_ = pattern;
    buffer_.reserve(write_buffer_size);
}

ObjectFile::~ObjectFile() {
    if (!moved_) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

void ObjectFile::write(std::string_view data) {
    size_ += data.size();
    while (!data.empty()) {
        // Whole buffers' worth with nothing buffered go to the file as they are, uncopied.
        if (buffer_.empty() && data.size() >= write_buffer_size) {
            auto whole = data.substr(0, data.size() / write_buffer_size * write_buffer_size);
            put(whole, writeback_stretch);
            data.remove_prefix(whole.size());
            continue;
        }
        auto room = write_buffer_size - buffer_.size();
        buffer_.append(data.substr(0, room));
        data.remove_prefix(std::min(room, data.size()));
        if (buffer_.size() == write_buffer_size) {
            drain(writeback_stretch);
        }
    }
}

void ObjectFile::drain(std::uint64_t min_stretch) {
    put(buffer_, min_stretch);
    buffer_.clear();
}

void ObjectFile::put(std::string_view bytes, std::uint64_t min_stretch) {
    write_all(fd_->get(), bytes, path_);
    written_ += bytes.size();
    auto stretch = written_ - writeback_started_;
    if (stretch > 0 && stretch >= min_stretch) {
        auto offset = static_cast<off64_t>(writeback_started_);
        writeback_started_ = written_;
        worker_.start([fd = fd_, offset, length = static_cast<off64_t>(stretch)] {
            ::sync_file_range(fd->get(), offset, length, SYNC_FILE_RANGE_WRITE);
        });
    }
}

// ---------------------------------------------------------------------------------------------
// Opening and closing

GroveStore::GroveStore(async::Executor ex, const std::filesystem::path& dir, StoreFlush& flush)
    : dir_(dir), flush_(flush), worker_(ex, 2), tasks_(ex, {}, "grove store") {
    std::filesystem::create_directories(dir_ / "immutable");
    std::filesystem::create_directories(dir_ / "tmp");
    for (const auto& leftover : std::filesystem::directory_iterator(dir_ / "tmp")) {
        std::filesystem::remove(leftover.path());
    }
    db_ = db::Connection::open(dir_ / "grove.sqlite");
    db_->limit_page_cache(loop_page_cache_kib);
    // Exclusive before the first read, so that the log's index lives in this connection's
    // memory rather than in a shared file (see the header).
    db_->execute("PRAGMA locking_mode=EXCLUSIVE");
    // The journal mode can only change outside a transaction, so it is set before upgrading.
    // Opening commits durably (FULL); from then on commits are made durable by flushing the
    // log on the worker (see the header).
    try {
        db_->execute("PRAGMA journal_mode=WAL");
    } catch (const db::SqliteError& error) {
        if (error.primary_code() == SQLITE_BUSY) {
            throw std::runtime_error(
                fmt::format("the store in {} is in use by another process (another node on this directory?)",
                            dir_.string()));
        }
        throw;
    }
    db_->execute("PRAGMA synchronous=FULL");
    if (db::Schema::get_version(*db_) == 2) {
        recover_version_2();
    }
    db::upgrade(*db_, store_schema());
    db_->immediate_transaction([&](db::Connection& c) {
        c.execute("UPDATE openings SET count = count + 1");
        auto query = c.prepare("SELECT count FROM openings");
        query.step();
        generation_floor_ = query.int64(0) << 32;
    });
    db_->execute("PRAGMA synchronous=OFF");
    // Replaces SQLite's own checkpoints after commits, which would flush on the loop thread.
    sqlite3_wal_hook(db_->handle(), count_log_frames, &log_frames_);
    log_path_ = dir_ / "grove.sqlite-wal";
    log_fd_ = std::make_shared<fs::UniqueFd>(fs::open_file(log_path_, O_RDONLY));
    database_fd_ = std::make_shared<fs::UniqueFd>(fs::open_file(dir_ / "grove.sqlite", O_RDONLY));
}

GroveStore::~GroveStore() {
    worker_.join();
    sqlite3_wal_hook(db_->handle(), nullptr, nullptr);
    try {
        // The last connection to close checkpoints the log into the database and removes it:
        // at FULL that checkpoint flushes the database first.
        db_->execute("PRAGMA synchronous=FULL");
    } catch (...) {
        // Then the log stays (SQLite keeps it when its checkpoint fails) and is replayed.
    }
}

asio::awaitable<void> GroveStore::stop() {
    tasks_.close();
    co_await tasks_.join();
    auto stopped = std::make_exception_ptr(async::Cancelled());
    for (auto& change : std::exchange(queue_, {})) {
        change.finish(stopped);
    }
    worker_.join();
}

void GroveStore::recover_version_2() {
    db_->immediate_transaction([&](db::Connection& c) {
        std::vector<std::string> lost;
        bool kept = false;
        {
            auto query = c.prepare(
                "SELECT storage_index, size FROM immutables"
                " WHERE rowid > (SELECT upto FROM durable_immutables) ORDER BY rowid");
            while (query.step()) {
                auto storage_index = query.blob(0);
                auto path = immutable_path(storage_index);
                std::error_code error;
                auto size = std::filesystem::file_size(path, error);
                if (!error && size == static_cast<std::uintmax_t>(query.int64(1))) {
                    auto fd = fs::open_file(path, O_RDONLY);
                    flush_.flush_file(fd.get(), path);
                    kept = true;
                } else {
                    lost.push_back(std::move(storage_index));
                }
            }
        }
        if (kept) {
            flush_.flush_directory(dir_ / "immutable");
        }
        for (const auto& storage_index : lost) {
            c.execute("DELETE FROM immutables WHERE storage_index = ?", Blob{storage_index});
            std::error_code ignored;
            std::filesystem::remove(immutable_path(storage_index), ignored);
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Immutable objects

std::filesystem::path GroveStore::immutable_path(const std::string& storage_index) const {
    return dir_ / "immutable" / grid::base32_encode(storage_index);
}

std::optional<GroveStore::Immutable> GroveStore::find_immutable(const std::string& storage_index) {
    auto query =
        db_->prepare("SELECT uri_extension_hash, needed, total, size, directory FROM immutables WHERE storage_index = ?");
    query.bind(1, Blob{storage_index});
    if (!query.step()) {
        return std::nullopt;
    }
    return Immutable{query.blob(0), static_cast<std::uint64_t>(query.int64(1)),
                     static_cast<std::uint64_t>(query.int64(2)), static_cast<std::uint64_t>(query.int64(3)),
                     query.int64(4) != 0};
}

GroveStore::Content GroveStore::content(const std::string& storage_index) {
    auto query = db_->prepare("SELECT content FROM immutables WHERE storage_index = ?");
    query.bind(1, Blob{storage_index});
    if (query.step() && !query.is_null(0)) {
        return query.blob(0);
    }
    return immutable_path(storage_index);
}

std::optional<GroveStore::Object> GroveStore::read_immutable(const std::string& storage_index) {
    auto query = db_->prepare(
        "SELECT uri_extension_hash, needed, total, size, directory, content FROM immutables WHERE storage_index = ?");
    query.bind(1, Blob{storage_index});
    if (!query.step()) {
        return std::nullopt;
    }
    Immutable fields{query.blob(0), static_cast<std::uint64_t>(query.int64(1)),
                     static_cast<std::uint64_t>(query.int64(2)), static_cast<std::uint64_t>(query.int64(3)),
                     query.int64(4) != 0};
    if (query.is_null(5)) {
        return Object{std::move(fields), immutable_path(storage_index)};
    }
    return Object{std::move(fields), query.blob(5)};
}

std::set<std::string> GroveStore::stored_among(std::vector<std::string> storage_indexes) {
    std::set<std::string> stored;
    auto look_up = [&](db::Connection& c) {
        for (auto& storage_index : storage_indexes) {
            auto query = c.prepare("SELECT 1 FROM immutables WHERE storage_index = ?");
            query.bind(1, Blob{storage_index});
            if (query.step()) {
                stored.insert(std::move(storage_index));
            }
        }
    };
    // One transaction takes and drops the database's locks once rather than once per object.
    if (storage_indexes.size() > 1) {
        db_->read_transaction(look_up);
    } else {
        look_up(*db_);
    }
    return stored;
}

asio::awaitable<bool> GroveStore::add_small_immutable(SmallObject object) {
    co_await writes_allowed();
    co_return add_small_row(object);
}

bool GroveStore::add_small_row(const SmallObject& object) {
    auto& fields = object.fields;
    db_->execute("INSERT OR IGNORE INTO immutables VALUES (?, ?, ?, ?, ?, ?, ?)", Blob{object.storage_index},
                 Blob{fields.uri_extension_hash}, static_cast<std::int64_t>(fields.needed_shares),
                 static_cast<std::int64_t>(fields.total_shares), static_cast<std::int64_t>(fields.size),
                 std::int64_t{fields.directory ? 1 : 0}, Blob{object.content});
    return db_->changes() > 0;
}

asio::awaitable<void> GroveStore::add_small_immutables(std::vector<SmallObject> objects) {
    co_await writes_allowed();
    db_->immediate_transaction([&](db::Connection&) {
        for (const auto& object : objects) {
            add_small_row(object);
        }
    });
}

std::unique_ptr<ObjectFile> GroveStore::new_object_file() {
    return std::unique_ptr<ObjectFile>(new ObjectFile(dir_ / "tmp", worker_));
}

asio::awaitable<bool> GroveStore::add_large_immutable(std::string storage_index, Immutable fields,
                                                      std::unique_ptr<ObjectFile> file) {
    if (find_immutable(storage_index)) {
        co_return false;
    }
    file->drain(0);
    // Jobs are named before they are awaited: g++ 12 mishandles a temporary std::function
    // inside a co_await expression.
    std::function<void()> flush_file = [&flush = flush_, fd = file->fd_, path = file->path_] {
        flush.flush_file(fd->get(), path);
    };
    co_await worker_.run(std::move(flush_file));
    // Another upload of the same bytes may have finished meanwhile.
    if (find_immutable(storage_index)) {
        co_return false;
    }
    auto path = immutable_path(storage_index);
    std::filesystem::rename(file->path_, path);
    file->moved_ = true;
    co_await flush_objects_directory();
    co_await writes_allowed();
    // The same bytes renamed into place twice at once are one object with one row.
    db_->execute("INSERT OR IGNORE INTO immutables VALUES (?, ?, ?, ?, ?, ?, NULL)", Blob{storage_index},
                 Blob{fields.uri_extension_hash}, static_cast<std::int64_t>(fields.needed_shares),
                 static_cast<std::int64_t>(fields.total_shares), static_cast<std::int64_t>(fields.size),
                 std::int64_t{fields.directory ? 1 : 0});
    co_return db_->changes() > 0;
}

asio::awaitable<void> GroveStore::flush_objects_directory() {
    // A flush already running may have begun before this rename: only the next one covers it.
    if (tasks_.closed()) {
        throw async::Cancelled();
    }
    if (!next_directory_flush_) {
        next_directory_flush_.emplace(tasks_.executor());
    }
    // Taken before the flusher starts: it takes the pending flush over as it begins.
    auto mine = *next_directory_flush_;
    if (!flushing_directory_) {
        flushing_directory_ = true;
        tasks_.spawn(flush_objects_directory_queued());
    }
    co_await mine.wait();
}

asio::awaitable<void> GroveStore::flush_objects_directory_queued() {
    struct Done {
        bool& flushing;
        ~Done() { flushing = false; }
    } done{flushing_directory_};
    while (next_directory_flush_) {
        auto waiters = *std::exchange(next_directory_flush_, std::nullopt);
        try {
            std::function<void()> job = [&flush = flush_, dir = dir_ / "immutable"] { flush.flush_directory(dir); };
            co_await worker_.run(std::move(job));
            waiters.set_value();
        } catch (...) {
            waiters.set_exception(std::current_exception());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Mutable changes, committed in groups

template <class R>
asio::awaitable<R> GroveStore::change(std::string directory, std::function<R(db::Connection&)> body) {
    auto result = std::make_shared<std::optional<R>>();
    async::Completion<R> done(tasks_.executor());
    queue_.push_back(Change{
        std::move(directory),
        [body = std::move(body), result](db::Connection& c) { result->emplace(body(c)); },
        [result, done](std::exception_ptr error) mutable {
            if (error) {
                done.set_exception(error);
            } else {
                done.set_value(std::move(**result));
            }
        },
    });
    start_committing();
    co_return co_await done.wait();
}

void GroveStore::start_committing() {
    if (committing_ || queue_.empty()) {
        return;
    }
    if (tasks_.closed()) {
        auto stopped = std::make_exception_ptr(async::Cancelled());
        for (auto& change : std::exchange(queue_, {})) {
            change.finish(stopped);
        }
        return;
    }
    committing_ = true;
    tasks_.spawn(commit_queued());
}

asio::awaitable<void> GroveStore::commit_queued() {
    struct Done {
        bool& committing;
        ~Done() { committing = false; }
    } done{committing_};
    while (!queue_.empty()) {
        // Changes queued while this waits join the group.
        co_await writes_allowed();
        auto group = std::exchange(queue_, {});
        std::vector<std::exception_ptr> failures(group.size());
        std::exception_ptr failure;
        // From the write of the group until its flush, reads of its directories can see what
        // a power loss would take: their answers wait for the flush (see durable()).
        for (const auto& change : group) {
            unflushed_.insert(change.directory);
        }
        async::Completion<void> flushed(tasks_.executor());
        group_flushed_ = flushed;
        try {
            write_group(group, failures);
            std::function<void()> job = [&flush = flush_, fd = log_fd_, path = log_path_] {
                flush.flush_log(fd->get(), path);
            };
            co_await worker_.run(std::move(job));
        } catch (...) {
            failure = std::current_exception();
        }
        unflushed_.clear();
        group_flushed_.reset();
        if (failure) {
            flushed.set_exception(failure);
        } else {
            flushed.set_value();
        }
        for (std::size_t i = 0; i < group.size(); ++i) {
            group[i].finish(failure ? failure : failures[i]);
        }
        if (log_frames_ >= checkpoint_frames) {
            start_checkpoint();
        }
    }
}

void GroveStore::write_group(std::vector<Change>& group, std::vector<std::exception_ptr>& failures) {
    db_->begin_immediate();
    try {
        for (std::size_t i = 0; i < group.size(); ++i) {
            db_->execute("SAVEPOINT change");
            try {
                group[i].apply(*db_);
            } catch (...) {
                failures[i] = std::current_exception();
                db_->execute("ROLLBACK TO change");
            }
            db_->execute("RELEASE change");
        }
        db_->commit();
    } catch (...) {
        db_->rollback();
        throw;
    }
}

void GroveStore::start_checkpoint() {
    if (!checkpointing_ && !checkpoint_failure_) {
        checkpointing_ = true;
        // Writes wait from now on, before the checkpoint's first step runs.
        checkpoint_settled_.emplace(tasks_.executor());
        tasks_.spawn(checkpoint());
    }
}

asio::awaitable<void> GroveStore::checkpoint() {
    struct Done {
        GroveStore& store;
        ~Done() {
            store.checkpointing_ = false;
            if (auto settled = std::exchange(store.checkpoint_settled_, std::nullopt)) {
                settled->set_value();
            }
        }
    } done{*this};
    // Every frame the copy takes must be durable first: a page of a commit that a power loss
    // takes from the log must not have reached the database. No frame is added meanwhile.
    std::function<void()> flush_log = [&flush = flush_, fd = log_fd_, path = log_path_] {
        flush.flush_log(fd->get(), path);
    };
    co_await worker_.run(std::move(flush_log));
    // At synchronous=OFF the copy flushes nothing: it writes pages into the page cache, which
    // is CPU work rather than a wait for the disk. PASSIVE: this connection is the only reader.
    db_->execute("PRAGMA wal_checkpoint(PASSIVE)");
    std::function<void()> flush_database = [&flush = flush_, fd = database_fd_, path = dir_ / "grove.sqlite"] {
        flush.flush_database(fd->get(), path);
    };
    try {
        co_await worker_.run(std::move(flush_database));
    } catch (...) {
        // The log now counts as copied, and the next write would start reusing it over pages
        // the database may not hold: nothing more is written until the node starts again (and
        // replays the log, which is still whole).
        checkpoint_failure_ = std::current_exception();
        throw;
    }
}

asio::awaitable<void> GroveStore::writes_allowed() {
    while (true) {
        if (checkpoint_failure_) {
            std::rethrow_exception(checkpoint_failure_);
        }
        if (!checkpoint_settled_) {
            co_return;
        }
        // A copy: the checkpoint forgets its completion as it settles it.
        auto settled = *checkpoint_settled_;
        co_await settled.wait();
    }
}

// ---------------------------------------------------------------------------------------------
// Mutable directories

std::optional<GroveStore::MutableDirectory> GroveStore::find_mutable_directory(const std::string& storage_index) {
    auto query = db_->prepare("SELECT fingerprint, generation FROM mutable_directories WHERE storage_index = ?");
    query.bind(1, Blob{storage_index});
    if (!query.step()) {
        return std::nullopt;
    }
    return MutableDirectory{query.blob(0), query.int64(1)};
}

asio::awaitable<void> GroveStore::add_mutable_directory(std::string storage_index, std::string fingerprint) {
    std::function<bool(db::Connection&)> body = [storage_index, fingerprint = std::move(fingerprint)](
                                                    db::Connection& c) {
        c.execute("INSERT INTO mutable_directories VALUES (?, ?, 0)", Blob{storage_index}, Blob{fingerprint});
        return true;
    };
    co_await change(std::move(storage_index), std::move(body));
}

asio::awaitable<void> GroveStore::durable(std::string directory) {
    if (!unflushed_.contains(directory)) {
        co_return;
    }
    // A copy: the committer forgets the group's completion as it settles it.
    auto flushed = *group_flushed_;
    co_await flushed.wait();
}

namespace {

std::vector<GroveStore::LinkResult> link_entries(db::Connection& c, const std::string& directory,
                                                 const std::vector<GroveStore::Link>& links, double now,
                                                 std::int64_t generation_floor) {
    using LinkResult = GroveStore::LinkResult;
    std::vector<LinkResult> results;
    bool changed = false;
    std::int64_t generation = generation_floor;
    {
        auto query = c.prepare("SELECT generation FROM mutable_directories WHERE storage_index = ?");
        query.bind(1, Blob{directory});
        if (query.step()) {
            generation = std::max(query.int64(0) + 1, generation_floor);
        }
    }
    for (const auto& link : links) {
        auto created = now;
        bool exists = false;
        {
            auto query = c.prepare("SELECT metadata FROM entries WHERE directory = ? AND name = ?");
            query.bind_all(Blob{directory}, link.name);
            exists = query.step();
            if (exists && link.on_existing == GroveStore::OnExisting::refuse) {
                results.push_back(LinkResult::refused_existing);
                continue;
            }
            if (exists) {
                auto old = nlohmann::json::parse(query.text(0), nullptr, false);
                if (old.is_object() && old.contains("linkcrtime") && old["linkcrtime"].is_number()) {
                    created = old["linkcrtime"].get<double>();
                }
            }
        }
        nlohmann::ordered_json metadata{{"linkcrtime", created}, {"linkmotime", now}};
        c.execute("INSERT OR REPLACE INTO entries VALUES (?, ?, ?, ?, ?)", Blob{directory}, link.name, link.child,
                  metadata.dump(), generation);
        results.push_back(exists ? LinkResult::replaced : LinkResult::created);
        changed = true;
    }
    if (changed) {
        c.execute("UPDATE mutable_directories SET generation = ? WHERE storage_index = ?", generation,
                  Blob{directory});
    }
    return results;
}

}  // namespace

asio::awaitable<std::vector<GroveStore::LinkResult>> GroveStore::link(std::string directory, std::vector<Link> links,
                                                                      double now) {
    std::function<std::vector<LinkResult>(db::Connection&)> body =
        [directory, links = std::move(links), now, floor = generation_floor_](
            db::Connection& c) { return link_entries(c, directory, links, now, floor); };
    co_return co_await change(std::move(directory), std::move(body));
}

// An unknown directory and an empty one both give an empty vector; `mutable_fingerprint` tells
// them apart for mutable directories.
std::vector<GroveStore::Entry> GroveStore::entries(const std::string& directory) {
    auto query = db_->prepare("SELECT name, child, metadata FROM entries WHERE directory = ? ORDER BY name");
    query.bind(1, Blob{directory});
    std::vector<Entry> result;
    while (query.step()) {
        result.push_back(Entry{query.text(0), query.text(1), query.text(2)});
    }
    return result;
}

std::vector<GroveStore::Entry> GroveStore::entries_since(const std::string& directory, std::int64_t generation) {
    // By the generation index, then in name order as listings are: few rows to sort.
    auto query = db_->prepare(
        "SELECT name, child, metadata FROM entries INDEXED BY entries_by_generation"
        " WHERE directory = ? AND generation > ? ORDER BY name");
    query.bind_all(Blob{directory}, generation);
    std::vector<Entry> result;
    while (query.step()) {
        result.push_back(Entry{query.text(0), query.text(1), query.text(2)});
    }
    return result;
}

}  // namespace cedar::grove
