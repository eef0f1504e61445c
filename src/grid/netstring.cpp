/*
 * Frames a byte string so that its end is known beforehand; empty input gives "0:,".
 */
#include "grid/netstring.h"

namespace cedar::grid {

std::string netstring(std::string_view bytes) {
    std::string out = std::to_string(bytes.size());
    out.reserve(out.size() + bytes.size() + 2);
    out.push_back(':');
    out.append(bytes);
    out.push_back(',');
    return out;
}

}  // namespace cedar::grid
