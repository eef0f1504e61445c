// GroveStore: the node's durable storage.
//
// Layout. One SQLite database in WAL mode holds which immutable objects exist (with the
// capability fields that their key does not determine), the content of the small ones (up to
// `small_object_limit` bytes), mutable directories with their generations, and directory
// entries. Larger immutable objects are files below "immutable/", named by storage index.
// Stores written before small objects became rows kept every object as a file; those files
// stay and are read as before. The database carries its schema version in `user_version` and
// is upgraded when opened.
//
// Durability. Nothing durable may ever name an object that a power loss can take away, and a
// change is answered only once it is durable:
//  - A large object's file is flushed, renamed into place and its directory flushed (all on
//    the flush worker; concurrent uploads share a directory flush), and only then gets its
//    row. Its row thus never outlives its content.
//  - Rows (small objects' content included) are written with synchronous=OFF: they reach the
//    write-ahead log in the page cache at once, so a killed process loses nothing, and a later
//    flush of the log makes them durable. Small objects cost no flush of their own.
//  - Mutable changes (creating a mutable directory, linking entries) are queued and committed
//    in groups: the changes that arrive while a group is being flushed share the next group,
//    each in a savepoint of its own, so a change that fails undoes only itself. A group is
//    written on the loop thread, the log is then flushed on the worker, and each change of the
//    group is answered once that flush is done. The log is written in order, so the flush that
//    makes a link durable makes durable every row written before it, among them the objects
//    the link names (a link of an object that has no row is refused by the node).
//  - The loop's connection is the database's only one, in SQLite's exclusive locking mode: it
//    takes the file's locks once, not at every statement, and keeps the log's index in its own
//    memory. Another process that opens the store (a second node on the same directory) is
//    refused. SQLite never checkpoints by itself; the store does, in three steps: writes wait
//    while the log is flushed (so that every frame copied is durable), the loop copies the
//    log into the database without flushing, and the worker flushes the database; only then
//    may writes go on, the first of which reuses the log. Reads go on throughout. At close
//    the connection checkpoints at synchronous=FULL.
// Reads run on the loop, which never flushes, so they never wait for a flush to read; but a
// read may see a change whose group is still being flushed, which a power loss would take
// away. So whoever answers a read of a mutable directory awaits `durable(directory)` first:
// at once unless a group that changed that directory is being flushed, else when that flush
// is done. No one acts on an entry the node may still lose.
//
// Generations. Every mutable directory's generation moves once in the commit of each change of
// its entries. A generation handed out in a reader's answer may be lost with its change in a
// power loss; so that a lost generation is never handed out again for other entries, each
// opening of the store starts a new range: a bump sets at least (openings << 32). Each entry
// keeps the generation of the change that last linked it, so a reader can ask for the entries
// changed after a generation it saw (entries are never removed).
//
// Runs on the loop thread, apart from the flush worker's system calls. Owners `co_await stop()`
// before destroying the store.
#pragma once

#include "async/asio.h"
#include "async/completion.h"
#include "async/task_group.h"
#include "db/sqlite.h"
#include "fs/files.h"
#include "grove/flush_worker.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cedar::grove {

// Immutable objects up to this size are rows of the database; larger ones are files.
inline constexpr std::size_t small_object_limit = 64 * 1024;

// The system calls that make stored things durable. The store makes them through this seam so
// that a test can see that they happen, and in what order with the answers: a skipped flush
// leaves everything readable, so nothing else shows it. They are called on the flush worker's
// threads (two at once at most), never on the loop thread.
class StoreFlush {
public:
    virtual ~StoreFlush() = default;
    // A large object's content (`fd` is open on `path`).
    virtual void flush_file(int fd, const std::filesystem::path& path) = 0;
    // The directory that names the large objects.
    virtual void flush_directory(const std::filesystem::path& dir) = 0;
    // The database's write-ahead log (`fd` is open on `path`): makes every commit written to
    // it so far durable.
    virtual void flush_log(int fd, const std::filesystem::path& path) = 0;
    // The database file (`fd` is open on `path`), after a checkpoint copied the log into it:
    // makes the copy durable before the log is reused.
    virtual void flush_database(int fd, const std::filesystem::path& path) = 0;
};

// The real flushes; each throws when the system refuses it.
StoreFlush& system_flush();

class GroveStore;

// A large object being received: written through 1 MiB buffers (whole ones handed in are
// written as they are), with the writeback of each written stretch started on the flush
// worker as data arrives, so that the flush at the end has little left to do. Dropped before
// it is stored, it leaves nothing behind. Used by one thread at a time.
class ObjectFile {
public:
    ~ObjectFile();
    ObjectFile(const ObjectFile&) = delete;
    ObjectFile& operator=(const ObjectFile&) = delete;

    void write(std::string_view data);
    std::uint64_t size() const { return size_; }

private:
    friend class GroveStore;
    ObjectFile(const std::filesystem::path& tmp_dir, FlushWorker& worker);
    // Writes out the buffer; starts writeback of what has been written since the last start
    // when that is at least `min_stretch` bytes.
    void drain(std::uint64_t min_stretch);
    void put(std::string_view bytes, std::uint64_t min_stretch);

    std::filesystem::path path_;
    std::shared_ptr<fs::UniqueFd> fd_;
    FlushWorker& worker_;
    std::string buffer_;
    std::uint64_t size_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t writeback_started_ = 0;
    bool moved_ = false;
};

class GroveStore {
public:
    // The fields of an immutable object's capability that its key does not determine.
    struct Immutable {
        std::string uri_extension_hash;
        std::uint64_t needed_shares = 0;
        std::uint64_t total_shares = 0;
        std::uint64_t size = 0;
        bool directory = false;

        friend bool operator==(const Immutable&, const Immutable&) = default;
    };
    // A small object's bytes, or the file of a large one.
    using Content = std::variant<std::string, std::filesystem::path>;

    struct MutableDirectory {
        std::string fingerprint;
        std::int64_t generation = 0;
    };

    struct Entry {
        std::string name;
        std::string child;     // the capability text as linked
        std::string metadata;  // JSON object text
    };

    enum class LinkResult { created, replaced, refused_existing };
    // What linking does when the directory has an entry of that name already.
    enum class OnExisting { replace, refuse };
    struct Link {
        std::string name;
        std::string child;
        OnExisting on_existing = OnExisting::replace;
    };

    // Opens (creating when needed) the store below `dir`, upgrading an older one, and removes
    // temporary files that an interrupted upload left behind. Throws db::DatabaseSchemaTooNew
    // for a store written by newer software, std::runtime_error for a store that another
    // process has open. `flush` (not owned) must outlive the store.
    GroveStore(async::Executor ex, const std::filesystem::path& dir, StoreFlush& flush = system_flush());
    GroveStore(const GroveStore&) = delete;
    GroveStore& operator=(const GroveStore&) = delete;
    ~GroveStore();

    // Finishes the changes queued (answering them), then the worker's jobs. Changes asked for
    // afterwards fail with async::Cancelled.
    asio::awaitable<void> stop();

    std::optional<Immutable> find_immutable(const std::string& storage_index);
    // The content of a stored object (find_immutable says whether there is one).
    Content content(const std::string& storage_index);
    // An object's fields and content in one read; nothing when it is not stored.
    struct Object {
        Immutable fields;
        Content content;
    };
    std::optional<Object> read_immutable(const std::string& storage_index);
    // Which of `storage_indexes` are stored, all read in one transaction.
    std::set<std::string> stored_among(std::vector<std::string> storage_indexes);
    std::filesystem::path immutable_path(const std::string& storage_index) const;

    // Stores a small object (at most small_object_limit bytes) as a row; false when an object
    // with this storage index exists already.
    struct SmallObject {
        std::string storage_index;
        Immutable fields;
        std::string content;
    };
    // The objects are taken by value: the calls may wait (while a checkpoint holds writes)
    // beyond the caller's temporaries.
    asio::awaitable<bool> add_small_immutable(SmallObject object);
    // Several small objects in one transaction (those stored already are skipped).
    asio::awaitable<void> add_small_immutables(std::vector<SmallObject> objects);

    // A file for a large object; `add_large_immutable` stores it.
    std::unique_ptr<ObjectFile> new_object_file();
    // Flushes the file, moves it into place and flushes its directory, then adds its row;
    // false (and the file dropped) when an object with this storage index exists already.
    asio::awaitable<bool> add_large_immutable(std::string storage_index, Immutable fields,
                                              std::unique_ptr<ObjectFile> file);

    std::optional<MutableDirectory> find_mutable_directory(const std::string& storage_index);
    // Answers once the new directory is durable.
    asio::awaitable<void> add_mutable_directory(std::string storage_index, std::string fingerprint);

    // Links every entry of `links` (names distinct) into `directory` as one change: each
    // refused or made as the caller chose for an existing name, the generation moved once when
    // any was made. Answers, in order, once the change is durable.
    asio::awaitable<std::vector<LinkResult>> link(std::string directory, std::vector<Link> links, double now);
    // In name order: every entry, or those linked by a change after generation `generation`.
    std::vector<Entry> entries(const std::string& directory);
    std::vector<Entry> entries_since(const std::string& directory, std::int64_t generation);

    // Completes once every change of `directory` that a read made now may have seen is
    // durable: at once, unless a group that changed the directory is being flushed; fails as
    // that flush failed.
    asio::awaitable<void> durable(std::string directory);

private:
    struct Change {
        // The mutable directory the change touches (its storage index).
        std::string directory;
        // Runs inside the change's savepoint; throwing undoes this change alone.
        std::function<void(db::Connection&)> apply;
        // Called once the group holding the change is durable (null) or has failed.
        std::function<void(std::exception_ptr)> finish;
    };

    template <class R>
    asio::awaitable<R> change(std::string directory, std::function<R(db::Connection&)> body);
    void start_committing();
    asio::awaitable<void> commit_queued();
    // Writes one group in one transaction, a savepoint per change; `failures` gets the
    // exception of each change that undid itself.
    void write_group(std::vector<Change>& group, std::vector<std::exception_ptr>& failures);
    void start_checkpoint();
    asio::awaitable<void> checkpoint();
    // Completes once writes may be made: at once, unless a checkpoint is under way (then when
    // its copy is durable). Throws the failure of a checkpoint whose copy could not be made
    // durable: then the log must not be reused, and nothing more is written.
    asio::awaitable<void> writes_allowed();
    bool add_small_row(const SmallObject& object);
    asio::awaitable<void> flush_objects_directory();
    asio::awaitable<void> flush_objects_directory_queued();
    // Makes a store of version 2 consistent before it is upgraded: drops the rows of objects
    // whose files a power loss took, flushes the others.
    void recover_version_2();

    std::filesystem::path dir_;
    StoreFlush& flush_;
    FlushWorker worker_;
    std::unique_ptr<db::Connection> db_;
    std::filesystem::path log_path_;
    std::shared_ptr<fs::UniqueFd> log_fd_;
    std::shared_ptr<fs::UniqueFd> database_fd_;
    std::int64_t generation_floor_ = 0;

    std::vector<Change> queue_;
    bool committing_ = false;
    // The directories of the group written and not yet flushed, and that flush's completion.
    std::set<std::string> unflushed_;
    std::optional<async::Completion<void>> group_flushed_;
    // Frames in the log since it was last reused, as SQLite reports after each commit.
    int log_frames_ = 0;
    bool checkpointing_ = false;
    // Set while a checkpoint keeps writes waiting; settled when they may go on.
    std::optional<async::Completion<void>> checkpoint_settled_;
    std::exception_ptr checkpoint_failure_;

    // The directory flush that has not started yet, which uploads renamed into place join.
    std::optional<async::Completion<void>> next_directory_flush_;
    bool flushing_directory_ = false;

    async::TaskGroup tasks_;
};

}  // namespace cedar::grove
