// An awaitable's end as a value: what it produced, or the exception it ended with.
//
// A coroutine cannot `co_await` inside a catch handler, so code that must act on a failure
// asynchronously (report it and wait, try again, hand it on) would otherwise copy the error
// out of the handler and branch after it. `settled` is that step, written once.
#pragma once

#include "async/asio.h"

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace cedar::async {

template <class T>
struct Settled {
    std::optional<T> value;  // set when the operation succeeded
    std::exception_ptr error;  // set when it threw
};

template <>
struct Settled<void> {
    std::exception_ptr error;
};

// Runs `operation` to its end and never throws what it throws.
template <class T>
asio::awaitable<Settled<T>> settled(asio::awaitable<T> operation) {
    Settled<T> end;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
        } else {
            end.value.emplace(co_await std::move(operation));
        }
    } catch (...) {
        end.error = std::current_exception();
    }
    co_return end;
}

}  // namespace cedar::async
