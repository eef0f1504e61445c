// librados, loaded the first time a node opens a pool. Most nodes store on their own disk, and
// linking the library would cost every one of them several MiB of memory for code and data
// they never use; loaded on demand, only nodes with a pool pay for it.
#pragma once

#include <rados/librados.h>

namespace cedar::grove {

// Every function of the library that the RADOS backend calls.
#define CEDAR_RADOS_FUNCTIONS(F) \
    F(rados_aio_create_completion2) \
    F(rados_aio_get_return_value) \
    F(rados_aio_read_op_operate) \
    F(rados_aio_release) \
    F(rados_aio_write_op_operate) \
    F(rados_buffer_free) \
    F(rados_conf_get) \
    F(rados_conf_read_file) \
    F(rados_conf_set) \
    F(rados_connect) \
    F(rados_create2) \
    F(rados_create_read_op) \
    F(rados_create_write_op) \
    F(rados_getxattrs_end) \
    F(rados_getxattrs_next) \
    F(rados_ioctx_create) \
    F(rados_ioctx_destroy) \
    F(rados_mon_command) \
    F(rados_omap_get_end) \
    F(rados_omap_get_next2) \
    F(rados_read_op_getxattrs) \
    F(rados_read_op_omap_get_vals2) \
    F(rados_read_op_omap_get_vals_by_keys2) \
    F(rados_read_op_read) \
    F(rados_read_op_stat) \
    F(rados_release_read_op) \
    F(rados_release_write_op) \
    F(rados_shutdown) \
    F(rados_write_op_assert_exists) \
    F(rados_write_op_cmpxattr) \
    F(rados_write_op_create) \
    F(rados_write_op_omap_cmp2) \
    F(rados_write_op_omap_set2) \
    F(rados_write_op_setxattr) \
    F(rados_write_op_write_full)

struct RadosLibrary {
#define CEDAR_RADOS_POINTER(name) decltype(&::name) name = nullptr;
    CEDAR_RADOS_FUNCTIONS(CEDAR_RADOS_POINTER)
#undef CEDAR_RADOS_POINTER
};

// The library, loaded and resolved the first time; std::runtime_error saying what is missing
// when it cannot be (then and at every later call).
const RadosLibrary& rados_library();

}  // namespace cedar::grove
