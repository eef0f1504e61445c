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
