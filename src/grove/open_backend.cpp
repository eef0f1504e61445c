/*
 * Chooses the storage behind a node from its configuration: rados gets the pool settings and a tmp
 * directory below the node directory, and any other value means the store directory on disk.
 */
#include "grove/open_backend.h"

#include "grove/local_backend.h"
#include "grove/rados_backend.h"

namespace cedar::grove {

std::unique_ptr<Backend> open_backend(async::Executor ex, const std::filesystem::path& node_dir,
                                      const grid::GroveConfig& config) {
    if (config.backend == grid::StorageBackend::rados) {
        return std::make_unique<RadosBackend>(
            std::move(ex), RadosSettings{config.ceph_conf, config.pool, config.ceph_user, node_dir / "tmp"});
    }
    return std::make_unique<LocalBackend>(std::move(ex), node_dir / "store");
}

}  // namespace cedar::grove
