#include "status/queued_status_client.h"

#include "async/cancelled.h"
#include "log/log.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace cedar::status {

QueuedStatusClient::QueuedStatusClient(async::Executor ex, Write write, FailureSink on_failure)
    : write_(std::move(write)), on_failure_(std::move(on_failure)), tasks_(std::move(ex), {}, "status-client") {}

void QueuedStatusClient::send_text(std::string message) {
    if (refusal_) {
        throw std::runtime_error(*refusal_);
    }
    queue_.push_back(std::move(message));
    if (!writing_) {
        writing_ = true;
        tasks_.spawn(write_queued());
    }
}

asio::awaitable<void> QueuedStatusClient::stop() {
    if (!refusal_) {
        refusal_ = "status client stopped";
    }
    queue_.clear();
    co_await tasks_.stop();
}

asio::awaitable<void> QueuedStatusClient::write_queued() {
    std::exception_ptr error;
    try {
        while (!queue_.empty()) {
            std::string message = std::move(queue_.front());
            queue_.pop_front();
            co_await write_(std::move(message));
        }
    } catch (...) {
        error = std::current_exception();
    }
    writing_ = false;
    if (!error) {
        co_return;
    }
    queue_.clear();
    if (async::is_cancellation(error)) {
        // Only stop() cancels the writer, and it has already refused further messages.
        co_return;
    }
    refusal_ = log::error_text(error);
    // The writer is done with this object's state before the sink runs: the sink drops the
    // client from the status service, which may report to other clients.
    on_failure_(*refusal_);
}

}  // namespace cedar::status
