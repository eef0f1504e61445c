# cedar_layer(NAME DEPS...): the library cedar_NAME from src/NAME/*.cpp (entry points named
# main.cpp excluded), linking cedar_DEP for each lower layer. A layer without sources yet is an
# interface library, so that layers above can name it already.

# cedar_use_pch(TARGET): all targets share one precompiled header, built by the first target
# that asks for it. With CEDAR_NO_PCH nothing is precompiled or force-included, so every file
# compiles only with what it includes itself.
function(cedar_use_pch target)
    if(CEDAR_NO_PCH)
        return()
    endif()
    get_property(owner GLOBAL PROPERTY CEDAR_PCH_OWNER)
    if(owner)
        target_precompile_headers(${target} REUSE_FROM ${owner})
    else()
        target_precompile_headers(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/pch.h)
        set_property(GLOBAL PROPERTY CEDAR_PCH_OWNER ${target})
    endif()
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
        add_library(cedar_${name} STATIC ${sources})
        target_link_libraries(cedar_${name} PUBLIC cedar_base ${deps})
        cedar_use_pch(cedar_${name})
        if(CEDAR_UNITY_BUILD)
            # A few files per translation unit: most of the saving (Asio's and Beast's templates
            # instantiated once per batch instead of once per file) without one huge unit that
            # a single core has to compile alone.
            set_target_properties(cedar_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
        endif()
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
