# Checks every #include "folder/..." below SOURCE_DIR against the layer table in TABLE: a file
# of src/NAME may include from NAME itself and from the layers NAME is built on (directly or
# through them), never from a layer above. Every target sees all of src/ on its include path,
# so an upward include would otherwise compile and only show up as a tangle later.
#
#   cmake -DSOURCE_DIR=<src> -DTABLE=<file> -P check_layers.cmake
#
# TABLE has one line per layer: its name, then the layers it links, separated by spaces.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT TABLE)
    message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<src> -DTABLE=<file> -P check_layers.cmake")
endif()

get_filename_component(SOURCE_DIR ${SOURCE_DIR} ABSOLUTE)
file(STRINGS ${TABLE} lines)
set(layers "")
foreach(line ${lines})
    string(REPLACE " " ";" words "${line}")
    list(POP_FRONT words name)
    list(APPEND layers ${name})
    set(direct_${name} ${words})
endforeach()

# The layers below each layer: what it links, and what those link, to the bottom.
foreach(name ${layers})
    set(below "")
    set(pending ${direct_${name}})
    while(pending)
        list(POP_FRONT pending next)
        if(NOT next IN_LIST below)
            list(APPEND below ${next})
            list(APPEND pending ${direct_${next}})
        endif()
    endwhile()
    set(below_${name} ${below})
endforeach()

set(violations "")
foreach(name ${layers})
    file(GLOB_RECURSE files ${SOURCE_DIR}/${name}/*.h ${SOURCE_DIR}/${name}/*.cpp)
    foreach(file ${files})
        file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
        foreach(include ${includes})
            string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/([^\"]*)\".*" "\\1;\\2" parts "${include}")
            list(GET parts 0 target)
            if(target STREQUAL name OR target IN_LIST below_${name} OR NOT target IN_LIST layers)
                continue()
            endif()
            file(RELATIVE_PATH where ${SOURCE_DIR} ${file})
            list(GET parts 1 header)
            string(APPEND violations "\n  ${where} includes ${target}/${header}, but ${name} is not built on ${target}")
        endforeach()
    endforeach()
endforeach()

if(violations)
    message(FATAL_ERROR "includes against the layer table (the cedar_layer calls of CMakeLists.txt):${violations}")
endif()
