#include "grove/rados_library.h"

#include <fmt/format.h>

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace cedar::grove {

namespace {

// The soname librados-dev links against; the package librados2 provides it.
constexpr const char* library_name = "librados.so.2";

struct Loaded {
    RadosLibrary library;
    std::string failure;  // empty when every function was found
};

Loaded load() {
    Loaded loaded;
    // Local: the library's symbols stay its own and bind nothing else of the process.
    void* handle = ::dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        loaded.failure = fmt::format("Cannot load {} (install the package librados2): {}", library_name,
                                     why != nullptr ? why : "unknown error");
        return loaded;
    }
    // Never unloaded: its threads and callbacks may outlive any owner.
#define CEDAR_RADOS_RESOLVE(name)                                                                            \
    if (loaded.failure.empty()) {                                                                            \
        loaded.library.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));                   \
        if (loaded.library.name == nullptr) loaded.failure = fmt::format("{} lacks {}", library_name, #name); \
    }
    CEDAR_RADOS_FUNCTIONS(CEDAR_RADOS_RESOLVE)
#undef CEDAR_RADOS_RESOLVE
    return loaded;
}

}  // namespace

const RadosLibrary& rados_library() {
    static const Loaded loaded = load();
    if (!loaded.failure.empty()) throw std::runtime_error(loaded.failure);
    return loaded.library;
}

}  // namespace cedar::grove
