#include "async/free_heap.h"

#include <malloc.h>

namespace cedar::async {

void return_free_heap() {
    // Zero padding: release every whole free page, also those inside the heap, not only the
    // top of it.
    malloc_trim(0);
}

}  // namespace cedar::async
