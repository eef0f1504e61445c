// LocalBackend: the node's own disk as its Backend, through GroveStore (unchanged on disk).
//
// The disk is the gateway's own, as trusted as the gateway: keys and write enablers are not
// needed here and are not stored (a read-only capability is refused by the node before it
// reaches the backend). Durability and group commits are GroveStore's (store.h).
#pragma once

#include "grove/backend.h"
#include "grove/store.h"

namespace cedar::grove {

class LocalBackend final : public Backend {
public:
    LocalBackend(async::Executor ex, const std::filesystem::path& store_dir);

    asio::awaitable<void> stop() override;
    asio::awaitable<std::optional<Servers>> servers() override;

    asio::awaitable<bool> has_immutable(const std::string& storage_index) override;
    asio::awaitable<std::set<std::string>> stored_immutables(
        std::vector<std::string> storage_indexes) override;
    asio::awaitable<std::optional<Stored>> read_immutable(const ImmutableRef& ref) override;
    asio::awaitable<bool> store_small(SmallObject object) override;
    asio::awaitable<void> store_small_many(std::vector<SmallObject> objects) override;
    std::unique_ptr<LargeObject> new_large_object() override;
    asio::awaitable<bool> store_large(ImmutableRef ref, ImmutableFields fields,
                                      std::unique_ptr<LargeObject> object) override;

    asio::awaitable<void> create_directory(DirectoryRef directory, std::string enabler) override;
    asio::awaitable<std::optional<std::int64_t>> find_directory(const DirectoryRef& directory) override;
    asio::awaitable<std::vector<LinkResult>> link(DirectoryRef directory, std::string enabler,
                                                  std::vector<Link> links, double now) override;
    asio::awaitable<std::vector<Entry>> entries(const DirectoryRef& directory) override;
    asio::awaitable<Listing> list(const DirectoryRef& directory, std::optional<std::int64_t> since) override;

    GroveStore& store() { return store_; }

private:
    GroveStore store_;
};

}  // namespace cedar::grove
