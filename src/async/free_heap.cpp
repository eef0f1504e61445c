#include "async/free_heap.h"

#include <malloc.h>

#include <algorithm>
#include <vector>

namespace cedar::async {

namespace {

std::vector<HeapRelease*>& registered() {
    static std::vector<HeapRelease*> releases;
    return releases;
}

}  // namespace

HeapRelease::HeapRelease(std::function<void()> release) : release_(std::move(release)) {
    registered().push_back(this);
}

HeapRelease::~HeapRelease() { std::erase(registered(), this); }

void return_free_heap() {
    // Over a copy, each one still registered: a release may end an owner, and its HeapRelease
    // with it.
    const auto releases = registered();
    for (auto* release : releases) {
        if (std::find(registered().begin(), registered().end(), release) != registered().end()) release->release_();
    }
    // Zero padding: release every whole free page, also those inside the heap, not only the
    // top of it.
    malloc_trim(0);
}

}  // namespace cedar::async
