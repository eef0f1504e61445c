// The one failure kind of the Magic Wormhole client. Every failure the client reports (the
// mailbox server cannot be reached or reports an error, the code was wrong, the peer sent
// something malformed, the connection was lost or closed) is a WormholeError whose text says
// what happened in words a user can act on; the HTTP API maps the kind as a whole.
#pragma once

#include <stdexcept>
#include <string>

namespace cedar::wormhole {

class WormholeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace cedar::wormhole
