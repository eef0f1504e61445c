// FlushWorker: the threads on which the node waits for its disk.
//
// A flush (fsync of a file, of a directory, of the database's log) blocks its thread for as
// long as the disk takes, which on a busy machine is a kernel tick or more. The node's loop
// thread must keep serving reads meanwhile, so every such call runs here instead. The worker
// runs system calls only: the store's state stays on the loop thread, and a job is given what
// it needs by value (paths, shared descriptors), so a job outlives the request that asked for
// it without pointing into it.
//
//   run(job)      runs `job` on a worker thread and resumes on the loop with its outcome (its
//                 exception rethrown). Cancelling the waiter abandons the wait, not the job.
//   start(job)    runs `job` without waiting for it: for hints whose failure changes nothing
//                 (starting writeback), so a failure is dropped.
//   join()        waits, blocking, until every job queued has run; then the worker is gone.
//
// Constructed and joined on the loop thread.
#pragma once

#include "async/asio.h"

#include <boost/asio/thread_pool.hpp>

#include <functional>

namespace cedar::grove {

class FlushWorker {
public:
    FlushWorker(async::Executor loop, std::size_t threads);
    FlushWorker(const FlushWorker&) = delete;
    FlushWorker& operator=(const FlushWorker&) = delete;
    ~FlushWorker();

    asio::awaitable<void> run(std::function<void()> job);
    void start(std::function<void()> job);
    void join();

private:
    async::Executor loop_;
    asio::thread_pool pool_;
    bool joined_ = false;
};

}  // namespace cedar::grove
