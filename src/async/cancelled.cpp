/*
 * Tells a cancelled wait from a real failure by rethrowing the stored exception and matching its
 * type.
 */
#include "async/cancelled.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace cedar::async {

bool is_cancellation(const std::exception_ptr& error) noexcept {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const Cancelled&) {
        return true;
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        // Nothing may escape a noexcept function, or the process would terminate.
        return false;
    }
}

}  // namespace cedar::async
