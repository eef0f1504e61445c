// Returning freed heap memory to the system.
//
// The allocator keeps the pages of freed memory for later allocations, so a process that
// once held many objects at the same time (a burst of work on thousands of files) goes on
// holding that much resident memory while idle. Owners of such bursts call this once a burst
// has drained. It costs a walk over the allocator's free lists: call it after a burst, not
// after every piece of work.
//
// Some memory is not freed when a burst drains because it is kept for the next one (buffers
// grown to a burst's largest piece of work, say). Its owner registers a `HeapRelease`, which
// `return_free_heap` runs before the heap is trimmed; the owner grows the memory again when
// the next piece of work needs it. Loop thread only.
#pragma once

#include <functional>

namespace cedar::async {

// While it lives, `release` runs at every `return_free_heap`, before the trim.
class HeapRelease {
public:
    explicit HeapRelease(std::function<void()> release);
    ~HeapRelease();
    HeapRelease(const HeapRelease&) = delete;
    HeapRelease& operator=(const HeapRelease&) = delete;

private:
    friend void return_free_heap();
    std::function<void()> release_;
};

void return_free_heap();

}  // namespace cedar::async
