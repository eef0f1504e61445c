// open_backend: the Backend that a node directory's grove.cfg names.
#pragma once

#include "grid/grove_config.h"
#include "grove/backend.h"

#include <filesystem>
#include <memory>

namespace cedar::grove {

// The local store below NODE_DIR/store, or the RADOS pool of [storage] (connecting to the
// cluster; BackendError when it cannot be reached).
std::unique_ptr<Backend> open_backend(async::Executor ex, const std::filesystem::path& node_dir,
                                      const grid::GroveConfig& config);

}  // namespace cedar::grove
