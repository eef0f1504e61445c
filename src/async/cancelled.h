// Cancellation as an error. A wait that is cancelled ends with `Cancelled` (from this toolkit)
// or with asio's operation_aborted (from a raw socket or timer operation); callers that treat
// cancellation specially test for both with `is_cancellation`.
#pragma once

#include <exception>
#include <stdexcept>

namespace cedar::async {

class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("operation cancelled") {}
};

bool is_cancellation(const std::exception_ptr& error) noexcept;

}  // namespace cedar::async
