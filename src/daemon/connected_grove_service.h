// ConnectedGroveService: watches whether the grove node is connected to enough storage
// servers, and keeps the grove client's gate for mutable-directory writes in step with it.
//
// Every 5 seconds (measured from the end of one poll to the start of the next), and whenever
// asked, it reads the node's welcome page and counts the storage servers whose
// "connection_status" begins with "connected" (in any letter case). The finding goes to the
// status service as a GroveStatus (which passes on only changes). When the node has at least
// `happy` servers connected the gate opens and everyone waiting in `when_happy` is released;
// otherwise the gate closes with InsufficientStorageServers, so mutable writes fail with it
// until a later poll finds enough servers. A node that does not answer, or answers something
// other than a welcome page, counts as zero servers and not connected; a failing poll never
// stops the polling. What went wrong (grid::describe_node_failure: a certificate that is not
// the pinned one, a refused token, the node unreachable and why) goes to the log and, as an
// error of all folders, to the status: once, until it changes or the node answered meanwhile.
//
// Starting calls `find_happy_shares` once (its failure fails the start) and then polls at
// once. Stopping waits for a poll in progress and cancels the `when_happy` waits still
// pending. Runs on the loop thread; the clock, the status service and the grove client must
// outlive the service.
#pragma once

#include "async/clock.h"
#include "async/completion.h"
#include "async/periodic_service.h"
#include "async/service.h"
#include "grid/grove_client.h"
#include "status/status.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cedar::daemon {

class ConnectedGroveService final : public async::Service {
public:
    static constexpr double poll_interval = 5.0;

    using FindHappyShares = std::function<int()>;

    ConnectedGroveService(async::Executor ex, async::Clock& clock, status::IStatus& status_service,
                          std::shared_ptr<grid::GroveClient> grove_client, FindHappyShares find_happy_shares);

    // Asks for a poll and waits until the poll in progress (or, between polls, the one begun
    // now) has completed; then reports whether the connected servers number at least `happy`
    // (whether the node answered plays no part here).
    asio::awaitable<bool> is_happy_connections();

    // Servers in the last welcome page whose status says connected.
    int connected_servers() const;

    // Completed already when the last poll found the node happy; otherwise completes after the
    // next poll that does.
    async::Completion<void> when_happy();

    // Called with each new problem as it is reported (the node unreachable, its certificate
    // not the pinned one, the token refused), for the daemon's plain log. The text holds no
    // secret.
    using ProblemListener = std::function<void(const std::string& problem)>;
    void on_problem(ProblemListener listener) { problem_listener_ = std::move(listener); }

    int happy() const { return happy_; }
    bool currently_happy() const { return currently_happy_; }

protected:
    asio::awaitable<void> on_start() override;
    asio::awaitable<void> on_stop() override;

private:
    asio::awaitable<void> poll();
    void report_problem(const std::string& problem);

    async::Executor ex_;
    status::IStatus& status_;
    std::shared_ptr<grid::GroveClient> grove_client_;
    FindHappyShares find_happy_shares_;
    int happy_ = 0;
    // The "connection_status" text of each server in the last welcome page.
    std::vector<std::string> server_statuses_;
    bool currently_happy_ = false;
    std::string problem_;  // the last one reported, empty once the node answered
    ProblemListener problem_listener_;
    std::vector<async::Completion<void>> waiters_;
    async::PeriodicService poller_;
};

// The watcher's `find_happy_shares` for a node directory: "shares.happy" of its grove.cfg
// (grid/grove_config.h), read afresh at each call.
ConnectedGroveService::FindHappyShares happy_shares_finder(std::filesystem::path node_directory);

}  // namespace cedar::daemon
