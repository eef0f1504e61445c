# cedar_layer(NAME DEPS...): the library cedar_NAME from src/NAME/*.cpp (entry points named
# main.cpp excluded), linking cedar_DEP for each lower layer. A layer without sources yet is an
# interface library, so that layers above can name it already.

# cedar_use_pch(TARGET [net] [test]): one precompiled header per kind, built by the first target
# that asks for it and reused by the others: src/pch.h for every target, src/pch_net.h (the same
# plus Beast) only for src/net and its tests, so that no other file parses or loads Beast. Test
# code is compiled with options of its own (tests/CMakeLists.txt), which a header precompiled
# for the libraries would not match: "test" asks for the kind built for tests. The header
# is named as the include path finds it, not by its absolute path, so that the wrapper CMake
# writes around it reads the same in every checkout and the compiler cache serves them all.
# With CEDAR_NO_PCH nothing is precompiled or force-included, so every file compiles only with
# what it includes itself.
function(cedar_use_pch target)
    if(CEDAR_NO_PCH)
        return()
    endif()
    set(kind base)
    set(header pch.h)
    if(ARGC GREATER 1 AND ARGV1 STREQUAL "net")
        set(kind net)
        set(header pch_net.h)
    endif()
    if(ARGC GREATER 2 AND ARGV2 STREQUAL "test")
        string(APPEND kind _test)
    endif()
    get_property(owner GLOBAL PROPERTY CEDAR_PCH_OWNER_${kind})
    if(owner)
        target_precompile_headers(${target} REUSE_FROM ${owner})
    else()
        target_precompile_headers(${target} PRIVATE "\"${header}\"")
        set_property(GLOBAL PROPERTY CEDAR_PCH_OWNER_${kind} ${target})
    endif()
endfunction()

# cedar_batches(OUT NAME SOURCES...): unity batches of a few sources each, written below the
# build directory, in OUT. CMake's own batches include every source by its absolute path, so
# they differ from one checkout to the next and miss the compiler cache; these include them by
# their path below src/ or tests/, which are on the include path.
function(cedar_batches out name)
    set(batches "")
    set(content "")
    set(count 0)
    set(index 0)
    list(LENGTH ARGN left)
    foreach(source ${ARGN})
        file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
        string(REGEX REPLACE "^(src|tests)/" "" relative ${relative})
        string(APPEND content "#include \"${relative}\"\n")
        math(EXPR count "${count} + 1")
        math(EXPR left "${left} - 1")
        if(count EQUAL 4 OR left EQUAL 0)
            set(batch ${CMAKE_BINARY_DIR}/batches/${name}_${index}.cpp)
            file(CONFIGURE OUTPUT ${batch} CONTENT "${content}" @ONLY)
            list(APPEND batches ${batch})
            set(content "")
            set(count 0)
            math(EXPR index "${index} + 1")
        endif()
    endforeach()
    set(${out} ${batches} PARENT_SCOPE)
endfunction()

function(cedar_layer name)
    list(JOIN ARGN " " below)
    set_property(GLOBAL APPEND PROPERTY CEDAR_LAYER_TABLE "${name} ${below}")
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
    list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
    set(deps "")
    foreach(dep ${ARGN})
        list(APPEND deps cedar_${dep})
    endforeach()
    if(sources)
        if(CEDAR_UNITY_BUILD)
            # A few files per translation unit: most of the saving (Asio's and Beast's templates
            # instantiated once per batch instead of once per file) without one huge unit that
            # a single core has to compile alone.
            cedar_batches(sources cedar_${name} ${sources})
        endif()
        add_library(cedar_${name} STATIC ${sources})
        target_link_libraries(cedar_${name} PUBLIC cedar_base ${deps})
        cedar_use_pch(cedar_${name} ${name})
    else()
        add_library(cedar_${name} INTERFACE)
        target_link_libraries(cedar_${name} INTERFACE cedar_base ${deps})
    endif()
endfunction()

add_library(cedar_base INTERFACE)
target_include_directories(cedar_base INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(cedar_base INTERFACE cedar_options cedar_deps)
target_compile_definitions(cedar_base INTERFACE CEDAR_VERSION="${PROJECT_VERSION}")

# cedar_check_layers(): after the last cedar_layer, checks every include of src/ against the
# layers' table (cmake/check_layers.cmake) as part of every build, and again as a test.
function(cedar_check_layers)
    get_property(table GLOBAL PROPERTY CEDAR_LAYER_TABLE)
    list(JOIN table "\n" text)
    set(table_file ${CMAKE_BINARY_DIR}/layers.txt)
    file(CONFIGURE OUTPUT ${table_file} CONTENT "${text}\n" @ONLY)
    file(GLOB_RECURSE checked CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.h ${CMAKE_SOURCE_DIR}/src/*.cpp)
    set(command ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}/src -DTABLE=${table_file}
        -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/layers.checked
        COMMAND ${command}
        COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/layers.checked
        DEPENDS ${checked} ${table_file} ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
        COMMENT "Checking includes against the layer table"
        VERBATIM)
    add_custom_target(check_layers ALL DEPENDS ${CMAKE_BINARY_DIR}/layers.checked)
endfunction()
