/*
 * Derives write enablers and supplies the default listing, which ignores `since` and leaves
 * `changes_only` false.
 */
#include "grove/backend.h"

#include "grid/hashutil.h"

namespace cedar::grove {

std::string write_enabler(std::string_view writekey) {
    return grid::tagged_hash("cedar_grove_write_enabler_v1", writekey);
}

asio::awaitable<Backend::Listing> Backend::list(const DirectoryRef& directory, std::optional<std::int64_t>) {
    // Read before the entries: a link made in between appears under the older generation, so a
    // later poll still notices the change.
    auto generation = co_await find_directory(directory);
    if (!generation) {
        throw NoSuchDirectory();
    }
    Listing listing;
    listing.generation = *generation;
    listing.entries = co_await entries(directory);
    co_return listing;
}

}  // namespace cedar::grove
