#include "grove/open_backend.h"

#include "grove/local_backend.h"

#include <stdexcept>

namespace cedar::grove {

std::unique_ptr<Backend> open_backend(async::Executor ex, const std::filesystem::path& node_dir,
                                      const grid::GroveConfig& config) {
    if (config.backend == grid::StorageBackend::rados) {
        throw std::runtime_error("this cedar-grove has no rados backend yet");
    }
    return std::make_unique<LocalBackend>(std::move(ex), node_dir / "store");
}

}  // namespace cedar::grove
