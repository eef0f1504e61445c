// GroveStore: the node's durable storage.
//
// Immutable objects (file content, and the serialised children of immutable directories) are
// files named by storage index, written through a temporary file and renamed into place.
// Everything else (which immutable objects exist with which capability fields, mutable
// directories and their entries) lives in one SQLite database in WAL mode, so that linking one
// entry is one small transaction however large the directory, and a crash leaves each
// directory either before or after an update. The database carries its schema version in
// `user_version` and is upgraded when opened.
//
// Durability. Storing an immutable object flushes nothing: its file is renamed into place and
// its row committed with synchronous=NORMAL, and the object is remembered as unsynced. Every
// mutable change (creating a mutable directory, linking an entry) first flushes the unsynced
// objects' files and their directory once, then commits with synchronous=FULL, which also
// makes every earlier row durable and records how far the immutables are known durable. So:
//  - a killed process loses nothing at any moment: files and WAL sit in the page cache;
//  - once a mutable change is answered, it and every object stored before it survive a power
//    loss, so no directory can name an object that a power loss took away;
//  - a power loss can only take immutables stored since the last mutable change. Their rows
//    may survive without their content; on opening, every row newer than the durable mark
//    whose file is missing or short is dropped (a later upload stores it again), and the
//    others count as unsynced again.
// Many small uploads then cost one flush per link instead of three per object.
//
// Used on the loop thread only.
#pragma once

#include "db/sqlite.h"
#include "fs/files.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cedar::grove {

// The two system calls that make stored objects durable. The store makes them through this
// seam so that a test can see that they happen, and before what: a skipped flush leaves every
// file readable, so nothing else the store does shows it.
class StoreFlush {
public:
    virtual ~StoreFlush() = default;
    // fsync of one object's file.
    virtual void flush_file(const std::filesystem::path& path) = 0;
    // fsync of the directory that names the objects.
    virtual void flush_directory(const std::filesystem::path& dir) = 0;
};

// The real flushes; each throws when the system refuses it.
StoreFlush& system_flush();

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

    struct Entry {
        std::string name;
        std::string child;     // the capability text as linked
        std::string metadata;  // JSON object text
    };

    enum class LinkResult { created, replaced, refused_existing };
    // What linking does when the directory has an entry of that name already.
    enum class OnExisting { replace, refuse };

    // Opens (creating when needed) the store below `dir`, and removes temporary files that
    // an interrupted upload left behind. Throws db::DatabaseSchemaTooNew for a store written by
    // newer software.
    // `flush` (not owned) must outlive the store.
    explicit GroveStore(const std::filesystem::path& dir, StoreFlush& flush = system_flush());
    GroveStore(const GroveStore&) = delete;
    GroveStore& operator=(const GroveStore&) = delete;

    std::unique_ptr<fs::TempFile> new_temp_file() const;

    std::optional<Immutable> find_immutable(const std::string& storage_index);
    std::filesystem::path immutable_path(const std::string& storage_index) const;
    // Moves a finished upload into place; false (and the temporary file dropped) when an
    // object with this storage index exists already.
    bool add_immutable(const std::string& storage_index, const Immutable& fields, fs::TempFile& file);

    void add_mutable_directory(const std::string& storage_index, const std::string& fingerprint);
    std::optional<std::string> mutable_fingerprint(const std::string& storage_index);

    LinkResult link(const std::string& directory, const std::string& name, const std::string& child,
                    OnExisting on_existing, double now);
    std::vector<Entry> entries(const std::string& directory);

    // Immutable objects stored (or found after a restart) that no flush has covered yet; every
    // mutable change empties it before it commits.
    std::size_t unsynced_immutables() const { return unsynced_.size(); }

private:
    // Flushes the unsynced objects' files, then their directory once.
    void flush_unsynced();
    // Runs `body` as one mutable change: unsynced objects flushed first, then `body` in an
    // IMMEDIATE transaction committed with synchronous=FULL that also advances the durable mark.
    template <class F>
    auto mutable_change(F&& body) -> decltype(body(std::declval<db::Connection&>()));
    // Drops rows newer than the durable mark whose file did not survive; keeps the rest unsynced.
    void recover_unsynced();

    std::filesystem::path dir_;
    StoreFlush& flush_;
    std::unique_ptr<db::Connection> db_;
    std::vector<std::filesystem::path> unsynced_;
};

}  // namespace cedar::grove
