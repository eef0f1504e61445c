#include "grove/backend.h"

#include "grid/hashutil.h"

namespace cedar::grove {

std::string write_enabler(std::string_view writekey) {
    return grid::tagged_hash("cedar_grove_write_enabler_v1", writekey);
}

}  // namespace cedar::grove
