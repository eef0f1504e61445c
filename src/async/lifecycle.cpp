#include "async/lifecycle.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace cedar::async {

struct Lifecycle::Watchers {
    explicit Watchers(asio::io_context& io) : signals(io), input(io) {}
    asio::signal_set signals;
    asio::posix::stream_descriptor input;
};

Lifecycle::Lifecycle(asio::io_context& io)
    : io_(io), finished_(io.get_executor()), watchers_(std::make_unique<Watchers>(io)) {}

Lifecycle::~Lifecycle() {
    boost::system::error_code ignored;
    watchers_->signals.cancel(ignored);
}

void Lifecycle::add_before_shutdown(Hook hook) { hooks_.push_back(std::move(hook)); }

void Lifecycle::watch_signals() {
    watchers_->signals.add(SIGINT);
    watchers_->signals.add(SIGTERM);
    watchers_->signals.async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec) {
            request_shutdown();
        }
    });
}

void Lifecycle::watch_stdin() {
    int fd = ::dup(STDIN_FILENO);
    boost::system::error_code ec;
    if (fd >= 0) {
        watchers_->input.assign(fd, ec);
    }
    if (fd < 0 || ec) {
        // epoll refuses regular files and some devices. They can be read without blocking
        // the loop for long, and their end is where shutdown starts.
        if (fd >= 0) {
            ::close(fd);
        }
        asio::co_spawn(io_, read_stdin_to_end(), asio::detached);
        return;
    }
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
            char buffer[4096];
            while (true) {
                auto [error, n] = co_await watchers_->input.async_read_some(
                    asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
                if (error == asio::error::operation_aborted) {
                    co_return;
                }
                if (error) {
                    break;
                }
            }
            request_shutdown();
        },
        asio::detached);
}

asio::awaitable<void> Lifecycle::read_stdin_to_end() {
    char buffer[4096];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    co_await asio::post(io_, asio::use_awaitable);
    request_shutdown();
}

void Lifecycle::request_shutdown() {
    if (shutting_down_) {
        return;
    }
    shutting_down_ = true;
    asio::co_spawn(io_, run_hooks(), asio::detached);
}

asio::awaitable<void> Lifecycle::run_hooks() {
    for (auto& hook : hooks_) {
        try {
            co_await hook();
        } catch (...) {
            if (failure_sink_) {
                failure_sink_(std::current_exception());
            }
        }
    }
    boost::system::error_code ignored;
    watchers_->signals.cancel(ignored);
    if (watchers_->input.is_open()) {
        watchers_->input.cancel(ignored);
        watchers_->input.close(ignored);
    }
    finished_.set_value();
    io_.stop();
}

}  // namespace cedar::async
