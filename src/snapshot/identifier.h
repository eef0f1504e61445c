// Snapshot identifiers: random (version 4) UUIDs, written in the canonical hyphenated
// lower-case form (36 characters) wherever they are stored or sent.
#pragma once

#include <boost/uuid/uuid.hpp>

#include <string>
#include <string_view>

namespace cedar::snapshot {

using Identifier = boost::uuids::uuid;

Identifier new_identifier();

std::string identifier_to_string(const Identifier& identifier);

// Accepts only the canonical form that identifier_to_string writes; anything else throws
// std::invalid_argument.
Identifier parse_identifier(std::string_view text);

}  // namespace cedar::snapshot
