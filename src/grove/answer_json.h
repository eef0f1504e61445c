// Pieces of the node's JSON answers written straight into the answer's text, for the answers
// that list many entries: building a tree of values only to dump it costs more than the rest
// of such a request. The text is what nlohmann's dump() writes for the same values (compact,
// strings escaped the same way), so an answer reads the same whichever way it was made.
#pragma once

#include <string>
#include <string_view>

namespace cedar::grove {

// Appends `text` as a JSON string: '"', '\' and the control characters escaped, everything else
// as it is. Throws nlohmann's type_error, as dump() does, for text that is not valid UTF-8.
void append_json_string(std::string& out, std::string_view text);

// Appends `text`, which must hold one JSON value (a stored entry's metadata), as it is. Throws
// std::runtime_error when it is not JSON.
void append_json_value(std::string& out, std::string_view text);

}  // namespace cedar::grove
