// Checks that a piece of code fails with a given exception type and hands the exception back,
// so the test can look at its code, reason or text.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>

namespace cedar::testing {

// Returns the `Error` that `body()` throws. Another exception fails the test and propagates;
// no exception at all fails the test and throws, so the caller never sees an invented error.
template <class Error, class Body>
Error expect_failure(Body&& body) {
    try {
        body();
    } catch (const Error& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected failure: " << other.what();
        throw;
    }
    ADD_FAILURE() << "no failure";
    throw std::runtime_error("no failure");
}

}  // namespace cedar::testing
