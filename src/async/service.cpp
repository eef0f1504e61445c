#include "async/service.h"

#include <algorithm>
#include <stdexcept>

namespace cedar::async {

asio::awaitable<void> Service::start() {
    if (running_) {
        co_return;
    }
    running_ = true;
    co_await on_start();
}

asio::awaitable<void> Service::stop() {
    if (!running_) {
        co_return;
    }
    running_ = false;
    co_await on_stop();
}

asio::awaitable<void> MultiService::add_service(std::shared_ptr<Service> child) {
    if (std::find(children_.begin(), children_.end(), child) != children_.end()) {
        throw std::logic_error("service added twice");
    }
    children_.push_back(child);
    if (running()) {
        co_await child->start();
    }
}

asio::awaitable<void> MultiService::remove_service(const std::shared_ptr<Service>& child) {
    auto it = std::find(children_.begin(), children_.end(), child);
    if (it == children_.end()) {
        co_return;
    }
    auto kept = *it;
    children_.erase(it);
    if (running()) {
        co_await kept->stop();
    }
}

asio::awaitable<void> MultiService::on_start() {
    // Copy: a child's start may add or remove siblings.
    auto children = children_;
    for (auto& child : children) {
        co_await child->start();
    }
}

asio::awaitable<void> MultiService::on_stop() {
    auto children = children_;
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        co_await (*it)->stop();
    }
}

}  // namespace cedar::async
