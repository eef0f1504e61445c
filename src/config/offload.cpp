#include "config/offload.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>

namespace cedar::config {

Offload::Offload() = default;

Offload::~Offload() {
    if (worker_) worker_->join();
}

void Offload::start_worker() {
    if (!worker_) worker_ = std::make_unique<boost::asio::thread_pool>(1);
}

asio::awaitable<void> Offload::run(std::function<void()> job) {
    if (!worker_) {
        job();
        co_return;
    }
    // The job and its outcome live in the worker's own frame until the loop has them back.
    // Named, not temporaries of the co_await expression: g++ 12 may destroy those twice.
    auto on_worker = [job = std::move(job)]() -> asio::awaitable<std::exception_ptr> {
        try {
            job();
        } catch (...) {
            co_return std::current_exception();
        }
        co_return nullptr;
    };
    auto done = boost::asio::co_spawn(*worker_, std::move(on_worker), asio::use_awaitable);
    if (auto error = co_await std::move(done)) std::rethrow_exception(error);
}

}  // namespace cedar::config
