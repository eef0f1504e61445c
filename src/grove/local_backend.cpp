/*
 * Answers the backend calls from one GroveStore on the node's own disk, turning the backend's
 * structs into the store's rows and back. Immutable objects go in small, with their content in
 * memory, or large, through an object file that the caller fills and hands back. Calls that look
 * up a directory compare the stored fingerprint with the caller's, and those that only read hold
 * their answer until store_.durable() returns. A link that changed something ends by reporting the
 * directory's generation through changed().
 */
#include "grove/local_backend.h"

namespace cedar::grove {

namespace {

// The braces fill the fields by position, so the five values must stay in the order in which the
// target struct declares them; from_store() below is the exact reverse.
GroveStore::Immutable to_store(const ImmutableFields& f) {
    return {f.uri_extension_hash, f.needed_shares, f.total_shares, f.size, f.directory};
}

ImmutableFields from_store(const GroveStore::Immutable& f) {
    return {f.uri_extension_hash, f.needed_shares, f.total_shares, f.size, f.directory};
}

// Hands each write straight to the store's object file. The file is a public member so that
// store_large() can take it out of the finished object and pass it to the store.
class LocalLargeObject final : public LargeObject {
public:
    explicit LocalLargeObject(std::unique_ptr<ObjectFile> file) : file(std::move(file)) {}
    void write(std::string_view data) override { file->write(data); }
    std::unique_ptr<ObjectFile> file;
};

}  // namespace

LocalBackend::LocalBackend(async::Executor ex, const std::filesystem::path& store_dir)
    : store_(ex, store_dir) {}

asio::awaitable<void> LocalBackend::stop() { co_await store_.stop(); }

// No value at all, rather than a count of zero: a local disk has no storage servers to report on.
asio::awaitable<std::optional<Backend::Servers>> LocalBackend::servers() { co_return std::nullopt; }

asio::awaitable<bool> LocalBackend::has_immutable(const std::string& storage_index) {
    co_return store_.find_immutable(storage_index).has_value();
}

asio::awaitable<std::set<std::string>> LocalBackend::stored_immutables(
    std::vector<std::string> storage_indexes) {
    co_return store_.stored_among(std::move(storage_indexes));
}

asio::awaitable<std::optional<Backend::Stored>> LocalBackend::read_immutable(const ImmutableRef& ref) {
    auto found = store_.read_immutable(ref.storage_index);
    if (!found) {
        co_return std::nullopt;
    }
    co_return Stored{from_store(found->fields), std::move(found->content)};
}

asio::awaitable<bool> LocalBackend::store_small(SmallObject object) {
    GroveStore::SmallObject row{object.ref.storage_index, to_store(object.fields), std::move(object.content)};
    co_return co_await store_.add_small_immutable(std::move(row));
}

asio::awaitable<void> LocalBackend::store_small_many(std::vector<SmallObject> objects) {
    // One row per object in the order given, all handed to the store in a single call instead of
    // one awaited call each.
    std::vector<GroveStore::SmallObject> rows;
    rows.reserve(objects.size());
    for (auto& object : objects) {
        rows.push_back(
            {std::move(object.ref.storage_index), to_store(object.fields), std::move(object.content)});
    }
    co_await store_.add_small_immutables(std::move(rows));
}

std::unique_ptr<LargeObject> LocalBackend::new_large_object() {
    return std::make_unique<LocalLargeObject>(store_.new_object_file());
}

asio::awaitable<bool> LocalBackend::store_large(ImmutableRef ref, ImmutableFields fields,
                                                std::unique_ptr<LargeObject> object) {
    // Only objects made by new_large_object() come back here.
    auto file = std::move(static_cast<LocalLargeObject&>(*object).file);
    // The wrapper now holds a null file: ownership has left it, so its destruction at the end of
    // this call does not touch the data.
    auto row = to_store(fields);
    co_return co_await store_.add_large_immutable(std::move(ref.storage_index), std::move(row),
                                                  std::move(file));
}

asio::awaitable<void> LocalBackend::create_directory(DirectoryRef directory, std::string) {
    co_await store_.add_mutable_directory(std::move(directory.storage_index),
                                          std::move(directory.fingerprint));
}

asio::awaitable<std::optional<std::int64_t>> LocalBackend::find_directory(const DirectoryRef& directory) {
    auto found = store_.find_mutable_directory(directory.storage_index);
    // What was read may belong to a change still being flushed: answered once it is durable.
    co_await store_.durable(directory.storage_index);
    // A wrong fingerprint gets the same answer as a missing directory.
    if (!found || found->fingerprint != directory.fingerprint) {
        co_return std::nullopt;
    }
    co_return found->generation;
}

asio::awaitable<std::vector<Backend::LinkResult>> LocalBackend::link(DirectoryRef directory, std::string,
                                                                     std::vector<Link> links, double now) {
    // A change need not wait for the flush of an earlier one to be checked: it is answered
    // only once durable, after that flush anyway.
    auto found = store_.find_mutable_directory(directory.storage_index);
    if (!found || found->fingerprint != directory.fingerprint) {
        throw NoSuchDirectory();
    }
    // Rows keep the order of the links, and the results below keep the order of the store's
    // outcomes.
    std::vector<GroveStore::Link> rows;
    rows.reserve(links.size());
    for (auto& link : links) {
        rows.push_back({std::move(link.name), std::move(link.child),
                        link.on_existing == OnExisting::refuse ? GroveStore::OnExisting::refuse
                                                               : GroveStore::OnExisting::replace});
    }
    auto outcomes = co_await store_.link(directory.storage_index, std::move(rows), now);
    std::vector<LinkResult> results;
    results.reserve(outcomes.size());
    bool made = false;
    for (auto outcome : outcomes) {
        switch (outcome) {
            case GroveStore::LinkResult::created:
                results.push_back(LinkResult::created);
                made = true;
                break;
            case GroveStore::LinkResult::replaced:
                results.push_back(LinkResult::replaced);
                made = true;
                break;
            case GroveStore::LinkResult::refused_existing:
                results.push_back(LinkResult::refused_existing);
                break;
        }
    }
    // Refused links leave the directory as it was, so a call with nothing but refusals reports no
    // change. The generation is read again because other changes may have been made while this one
    // was awaited; the number reported may therefore be higher than the one this call produced.
    if (made) {
        if (auto found = store_.find_mutable_directory(directory.storage_index)) {
            changed(directory.storage_index, found->generation);
        }
    }
    co_return results;
}

asio::awaitable<std::vector<Backend::Entry>> LocalBackend::entries(const DirectoryRef& directory) {
    co_return (co_await list(directory, std::nullopt)).entries;
}

asio::awaitable<Backend::Listing> LocalBackend::list(const DirectoryRef& directory,
                                                     std::optional<std::int64_t> since) {
    // Read at one moment (nothing suspends in between), then held until durable.
    auto found = store_.find_mutable_directory(directory.storage_index);
    if (!found || found->fingerprint != directory.fingerprint) {
        throw NoSuchDirectory();
    }
    Listing listing;
    listing.generation = found->generation;
    // Changes alone are listed when the caller's generation is not ahead of the store's. At
    // generation 12, since 9 asks for the entries since 9, while since 15 or no value gives the
    // full list; changes_only tells the caller which of the two it got.
    listing.changes_only = since && *since <= found->generation;
    auto rows = listing.changes_only ? store_.entries_since(directory.storage_index, *since)
                                     : store_.entries(directory.storage_index);
    co_await store_.durable(directory.storage_index);
    listing.entries.reserve(rows.size());
    for (auto& entry : rows) {
        listing.entries.push_back({std::move(entry.name), std::move(entry.child), std::move(entry.metadata)});
    }
    co_return listing;
}

}  // namespace cedar::grove
