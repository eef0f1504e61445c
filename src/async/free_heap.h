// Returning freed heap memory to the system.
//
// The allocator keeps the pages of freed memory for later allocations, so a process that
// once held many objects at the same time (a burst of work on thousands of files) goes on
// holding that much resident memory while idle. Owners of such bursts call this once a burst
// has drained. It costs a walk over the allocator's free lists: call it after a burst, not
// after every piece of work.
#pragma once

namespace cedar::async {

void return_free_heap();

}  // namespace cedar::async
