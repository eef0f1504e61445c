#include "cli/json_text.h"

namespace cedar::cli {

std::string dump_json_indented(const nlohmann::ordered_json& value) {
    // nlohmann's indented layout with ensure_ascii matches the layout above, including
    // lower-case hex digits in escapes. Invalid UTF-8 (a path that is not UTF-8) is replaced
    // rather than failing the whole output.
    return value.dump(4, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace cedar::cli
