/*
 * Polls the grove node's welcome page and turns each answer into a happy or unhappy state that
 * other coroutines can wait on. A poll stores the servers' status texts, counts those that say
 * connected, compares the count with the threshold read at start, then reports the finding,
 * switches the client's gate for mutable writes and releases the waiters. A failed poll goes down
 * the same path with no servers, after its problem has been reported.
 */
#include "daemon/connected_grove_service.h"

#include "async/cancelled.h"
#include "grid/grove_config.h"
#include "log/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace cedar::daemon {

namespace {

// The "connection_status" of every server record of a welcome page; std::exception when the
// page does not have that shape.
std::vector<std::string> connection_statuses(const nlohmann::json& welcome) {
    std::vector<std::string> statuses;
    for (const auto& server : welcome.at("servers")) {
        statuses.push_back(server.at("connection_status").get<std::string>());
    }
    return statuses;
}

}  // namespace

// The poller's callback captures this; poller_ is declared last, so it is destroyed before the
// members that poll() uses.
ConnectedGroveService::ConnectedGroveService(async::Executor ex, async::Clock& clock, status::IStatus& status_service,
                                             std::shared_ptr<grid::GroveClient> grove_client,
                                             FindHappyShares find_happy_shares)
    : Service(ex),
      ex_(ex),
      status_(status_service),
      grove_client_(std::move(grove_client)),
      find_happy_shares_(std::move(find_happy_shares)),
      poller_(ex, clock, poll_interval, [this] { return poll(); }) {}

asio::awaitable<void> ConnectedGroveService::on_start() {
    // Read before the poller starts, because every poll compares against happy_; if this throws,
    // no polling begins.
    happy_ = find_happy_shares_();
    co_await poller_.start();
}

asio::awaitable<void> ConnectedGroveService::on_stop() {
    co_await poller_.stop();
    // Nobody will release them any more; their waiters learn it now instead of never.
    for (auto& waiter : std::exchange(waiters_, {})) {
        waiter.cancel();
    }
}

asio::awaitable<bool> ConnectedGroveService::is_happy_connections() {
    // Waiting first matters: the count below comes from server_statuses_, which only a poll
    // refreshes.
    co_await poller_.call_soon().wait();
    currently_happy_ = connected_servers() >= happy_;
    co_return currently_happy_;
}

int ConnectedGroveService::connected_servers() const {
    return static_cast<int>(std::count_if(server_statuses_.begin(), server_statuses_.end(),
                                           [](const std::string& status) { return grid::says_connected(status); }));
}

async::Completion<void> ConnectedGroveService::when_happy() {
    if (currently_happy_) {
        return async::Completion<void>::ready(ex_);
    }
    waiters_.emplace_back(ex_);
    return waiters_.back();
}

asio::awaitable<void> ConnectedGroveService::poll() {
    // Starts out as the finding for a failed poll; only a complete, well-formed welcome page
    // replaces it.
    status::GroveStatus found{0, happy_, false};
    try {
        auto welcome = co_await grove_client_->get_welcome();
        server_statuses_ = connection_statuses(welcome);
        found = status::GroveStatus{connected_servers(), happy_, true};
    } catch (...) {
        // Cancellation means the poll is being ended, not that the node failed, so it leaves
        // before any status, gate or problem text changes.
        if (async::is_cancellation(std::current_exception())) {
            throw;
        }
        server_statuses_.clear();
        report_problem(
            fmt::format("{}: {}", grove_client_->url(), grid::describe_node_failure(std::current_exception())));
    }
    // Forgetting the text after an answer lets the same trouble be reported again if it returns.
    if (found.is_connected) {
        problem_.clear();
    }
    status_.grove_status(found);
    currently_happy_ = found.is_happy();
    if (currently_happy_) {
        grove_client_->mutables_okay();
        // The list is emptied before anyone is released, so a wait registered meanwhile lands in
        // the fresh list and not in the one being walked.
        for (auto& waiter : std::exchange(waiters_, {})) {
            waiter.set_value();
        }
    } else {
        // With a threshold of 3 and 2 servers connected, the gate closes with an error carrying 2
        // and 3.
        grove_client_->mutables_bad(std::make_exception_ptr(
            grid::InsufficientStorageServers(found.connected, found.desired)));
    }
}

// Once per kind of trouble, not at every poll: a node that stays away for an hour is one
// problem, and it is said again only when it changes or comes back after the node answered.
void ConnectedGroveService::report_problem(const std::string& problem) {
    if (problem == problem_) {
        return;
    }
    problem_ = problem;
    log::message("grove-node-problem", {{"problem", problem}});
    status_.error_occurred(std::nullopt, "Grove node: " + problem);
    if (problem_listener_) {
        problem_listener_(problem);
    }
}

ConnectedGroveService::FindHappyShares happy_shares_finder(std::filesystem::path node_directory) {
    return [node_directory = std::move(node_directory)] {
        return static_cast<int>(grid::read_happy_shares(node_directory));
    };
}

}  // namespace cedar::daemon
