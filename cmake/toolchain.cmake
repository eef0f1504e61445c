# Compiler options shared by every target, plus the build accelerators that are installed.

add_library(cedar_options INTERFACE)
target_compile_options(cedar_options INTERFACE -Wall -Wextra -Wpedantic -Werror
    # g++ 12 reports coroutine frames (allocated by the frame's own operator new) as mismatched
    # with their operator delete at some optimisation levels: a known false positive.
    -Wno-mismatched-new-delete)

if(CEDAR_SANITIZE)
    target_compile_options(cedar_options INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
        # With the sanitizers' instrumentation g++ 12 reports many variables as maybe
        # uninitialized that are not; the normal build keeps the warning.
        -Wno-maybe-uninitialized)
    target_link_options(cedar_options INTERFACE -fsanitize=address,undefined)
endif()

if(CEDAR_UNITY_BUILD)
    # In a unity batch every source is included by the batch file, so g++ treats it as a header
    # and reports each class (coroutine frames included) that holds a type from that source's
    # anonymous namespace. Within one translation unit that is harmless; builds without unity
    # batches keep the warning for real headers.
    target_compile_options(cedar_options INTERFACE -Wno-subobject-linkage)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
    # Precompiled headers and ccache only cooperate with these sloppiness settings; paths are
    # hashed relative to the source tree so that another checkout reuses the cache. The build
    # directory is left out of the hash of -g builds too (the debug information then names the
    # directory of the checkout that filled the cache; the sanitizers' traces still name each
    # source file and line).
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
        CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
        CCACHE_NOHASHDIR=1
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${CCACHE_PROGRAM})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
    target_link_options(cedar_options INTERFACE -fuse-ld=mold)
endif()
