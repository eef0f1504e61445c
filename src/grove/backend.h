// Backend: where a cedar-grove node keeps what it stores.
//
// The node (GroveNode) speaks the node web API and checks capabilities; a Backend keeps the
// bytes. Two implementations: LocalBackend, the node's own disk (GroveStore, the default), and
// RadosBackend, a pool of a Ceph cluster shared by several gateways. The node talks to this
// interface only, so both give the same answers for the same requests.
//
// What the node hands in. Every call names what it touches by its storage index, together with
// the keys that the capability the node was sent holds (ImmutableRef, DirectoryRef). A backend
// that stores on a machine it does not trust encrypts with keys derived from them; the local
// backend, on the gateway's own disk, ignores them. A change to a mutable directory carries a
// write enabler (derived from the write capability, see write_enabler()): a backend that keeps
// directories where other gateways reach them stores it with the directory and refuses a change
// without it (WriteRefused), so that a gateway holding only a read capability cannot change a
// directory.
//
// Contract, for every implementation:
//  - Immutable objects are stored whole or not at all, and are never changed: storing bytes
//    under a storage index that holds an object already keeps the one stored and answers
//    false. A read sees an object completely or not at all.
//  - A mutable directory is created with generation 0. `link` makes all its links as ONE
//    atomic change: each link creates its entry, replaces the entry of that name, or (with
//    OnExisting::refuse, when the name exists) is refused and changes nothing; the generation
//    moves by one in the same change when any link was made (the local store's first change
//    after each opening jumps to a new range instead, see store.h), and never moves otherwise.
//    Two gateways linking into one directory at the same moment both succeed, or one is
//    refused by name; an entry is never lost.
//  - An answer is given only once what it reports is durable: a stored object, a created
//    directory, a link survive a crash (of the node, of the machine, of a storage server within
//    what the storage's redundancy allows) from the moment the call returns.
//  - Reads of mutable directories answer only what is durable: a client never acts on an
//    entry that a crash then takes away (the local backend, which reads what it has written
//    before its flush, holds such an answer until the flush is done).
//  - Failures of the storage (unreachable, full, permission denied, pool missing) throw
//    BackendError with a text meant for the node's answer. A refused change is not made; a
//    change whose answer did not come in time (unreachable) may or may not have been made, and
//    asking again is safe: storing the same bytes again answers false, linking the same child
//    with replace answers replaced.
//
// Waiting for a directory to change: a change made through this backend is reported to the
// change observer (set_change_observer) once durable, with a generation at least as new as
// the change's own (the local store reports the generation its group commit ended at); changes
// made by other gateways on a shared backend are seen by polling find_directory's generation.
//
// Runs on the loop thread: coroutines resume there, observers are called there. Owners
// `co_await stop()` before destroying a backend.
#pragma once

#include "async/asio.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cedar::grove {

// The fields of an immutable object's capability that its key does not determine.
struct ImmutableFields {
    std::string uri_extension_hash;
    std::uint64_t needed_shares = 0;
    std::uint64_t total_shares = 0;
    std::uint64_t size = 0;
    bool directory = false;

    friend bool operator==(const ImmutableFields&, const ImmutableFields&) = default;
};

// An immutable object: its storage index and its capability's content key.
struct ImmutableRef {
    std::string storage_index;
    std::string key;
};

// A mutable directory: its storage index, fingerprint and read key (all held by a read
// capability as well as by a write one).
struct DirectoryRef {
    std::string storage_index;
    std::string fingerprint;
    std::string read_key;
};

// The value a write capability's writekey gives, which a shared backend stores with the
// directory and compares on every change. Derived one way: it shows neither key.
std::string write_enabler(std::string_view writekey);

// A failure of the storage behind a backend, with a text for the node's answer.
class BackendError : public std::runtime_error {
public:
    enum class Kind { unavailable, full, permission_denied, pool_missing, failed };
    BackendError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind(kind) {}
    Kind kind;
};

// A change asked for with a write enabler that does not match the directory's.
class WriteRefused : public std::runtime_error {
public:
    WriteRefused() : std::runtime_error("This directory cannot be changed through this capability") {}
};

// The directory a change names does not exist (or has another fingerprint).
class NoSuchDirectory : public std::runtime_error {
public:
    NoSuchDirectory() : std::runtime_error("No such directory") {}
};

// A large object being received, before its storage index is known (the index depends on
// its whole content). Dropped before it is stored, it leaves nothing behind.
class LargeObject {
public:
    virtual ~LargeObject() = default;
    virtual void write(std::string_view data) = 0;
};

class Backend {
public:
    // An object's bytes, or a local file holding them.
    using Content = std::variant<std::string, std::filesystem::path>;
    struct Stored {
        ImmutableFields fields;
        Content content;
    };
    struct SmallObject {
        ImmutableRef ref;
        ImmutableFields fields;
        std::string content;
    };

    struct Entry {
        std::string name;
        std::string child;     // the capability text as linked
        std::string metadata;  // JSON object text
    };
    enum class LinkResult { created, replaced, refused_existing };
    enum class OnExisting { replace, refuse };
    struct Link {
        std::string name;
        std::string child;
        OnExisting on_existing = OnExisting::replace;
    };

    // The storage servers behind a shared backend: how many are up against how many the
    // storage wants for each object.
    struct Servers {
        std::uint32_t up = 0;
        std::uint32_t wanted = 0;
    };

    virtual ~Backend() = default;

    // Finishes the work in flight; calls made afterwards fail with async::Cancelled.
    virtual asio::awaitable<void> stop() = 0;

    // Null for the local backend (the node's simulated servers apply); else the servers of
    // the storage as it reports them now.
    virtual asio::awaitable<std::optional<Servers>> servers() = 0;

    // Immutable objects.
    virtual asio::awaitable<bool> has_immutable(const std::string& storage_index) = 0;
    // Which of `storage_indexes` are stored (asked all at once).
    virtual asio::awaitable<std::set<std::string>> stored_immutables(
        std::vector<std::string> storage_indexes) = 0;
    virtual asio::awaitable<std::optional<Stored>> read_immutable(const ImmutableRef& ref) = 0;
    // Stores a small object (at most small_object_limit bytes); false when stored already.
    virtual asio::awaitable<bool> store_small(SmallObject object) = 0;
    // Several small objects (those stored already are skipped), durable when it returns.
    virtual asio::awaitable<void> store_small_many(std::vector<SmallObject> objects) = 0;
    virtual std::unique_ptr<LargeObject> new_large_object() = 0;
    // Stores an object made by new_large_object(); false (and the object dropped) when one
    // with this storage index is stored already.
    virtual asio::awaitable<bool> store_large(ImmutableRef ref, ImmutableFields fields,
                                              std::unique_ptr<LargeObject> object) = 0;

    // Mutable directories.
    virtual asio::awaitable<void> create_directory(DirectoryRef directory, std::string enabler) = 0;
    // The directory's generation; null when there is no such directory.
    virtual asio::awaitable<std::optional<std::int64_t>> find_directory(const DirectoryRef& directory) = 0;
    // Links `links` (names distinct) as one change (see the contract above); answers in order.
    // Throws NoSuchDirectory, WriteRefused.
    virtual asio::awaitable<std::vector<LinkResult>> link(DirectoryRef directory, std::string enabler,
                                                          std::vector<Link> links, double now) = 0;
    // Every entry, sorted by name. Throws NoSuchDirectory.
    virtual asio::awaitable<std::vector<Entry>> entries(const DirectoryRef& directory) = 0;

    // The directory's generation and entries, sorted by name: every entry, or with `since` (a
    // generation handed out, at most the current one) only those linked by a change after it,
    // when the backend keeps track of that (`changes_only`). Throws NoSuchDirectory. By
    // default every entry, read after the generation.
    struct Listing {
        std::int64_t generation = 0;
        std::vector<Entry> entries;
        bool changes_only = false;
    };
    virtual asio::awaitable<Listing> list(const DirectoryRef& directory, std::optional<std::int64_t> since);

    // Called with a directory's storage index and its generation (at least the change's own)
    // after each durable change made through this backend.
    using ChangeObserver = std::function<void(const std::string& storage_index, std::int64_t generation)>;
    void set_change_observer(ChangeObserver observer) { observer_ = std::move(observer); }

protected:
    void changed(const std::string& storage_index, std::int64_t generation) {
        if (observer_) {
            observer_(storage_index, generation);
        }
    }

private:
    ChangeObserver observer_;
};

}  // namespace cedar::grove
