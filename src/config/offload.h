// Offload: runs blocking calls (flushes to the disk) away from the loop thread, so that the
// loop goes on with other work while the disk is busy.
//
// Until `start_worker()`, a call runs on the loop itself, at once, as any blocking call would:
// a folder used without its folder service (a unit test driving one class) keeps everything on
// the loop and every result ready when the loop has run what is ready. The folder service
// starts the worker (one thread per folder). A job must not touch anything of the loop's: it
// gets its inputs by value and leaves its results in what it owns; its exception comes back to
// the caller on the loop.
#pragma once

#include "async/asio.h"

#include <functional>
#include <memory>

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace cedar::config {

class Offload {
public:
    Offload();
    ~Offload();  // waits for a job still running on the worker
    Offload(const Offload&) = delete;
    Offload& operator=(const Offload&) = delete;

    void start_worker();
    bool has_worker() const { return worker_ != nullptr; }

    asio::awaitable<void> run(std::function<void()> job);

private:
    std::unique_ptr<boost::asio::thread_pool> worker_;
};

}  // namespace cedar::config
