# cedar_layer(NAME DEPS...): the library cedar_NAME from src/NAME/*.cpp (entry points named
# main.cpp excluded), linking cedar_DEP for each lower layer. A layer without sources yet is an
# interface library, so that layers above can name it already.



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
        # All layers share one precompiled header, built by the first layer with sources.
        get_property(owner GLOBAL PROPERTY CEDAR_PCH_OWNER)
        if(owner)
            target_precompile_headers(cedar_${name} REUSE_FROM ${owner})
        else()
            target_precompile_headers(cedar_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src/pch.h)
            set_property(GLOBAL PROPERTY CEDAR_PCH_OWNER cedar_${name})
        endif()
    else()
        add_library(cedar_${name} INTERFACE)
        target_link_libraries(cedar_${name} INTERFACE cedar_base ${deps})
    endif()
endfunction()

add_library(cedar_base INTERFACE)
target_include_directories(cedar_base INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(cedar_base INTERFACE cedar_options cedar_deps)
target_compile_definitions(cedar_base INTERFACE
    CEDAR_VERSION="${PROJECT_VERSION}"
    CEDAR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
