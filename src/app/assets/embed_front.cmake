# cmake -DROOT=<folder> -DOUTPUT=<source> -DNAME=<function> [-DSOURCE_DIR=<repository>] -P embed_front.cmake
# Writes a C++ source whose function NAME() gives every file under ROOT as a table entry, sorted
# by path in byte order, with its mime type (by extension; any other extension fails), SHA-256
# and the commit's time (the build's time outside version control).
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT files COMPARE STRING CASE SENSITIVE)

set(time "")
if(SOURCE_DIR)
    execute_process(COMMAND git -C "${SOURCE_DIR}" log -1 --format=%ct
        OUTPUT_VARIABLE time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_failed)
    if(git_failed)
        set(time "")
    endif()
endif()
if(NOT time MATCHES "^[0-9]+$")
    string(TIMESTAMP time "%s" UTC)
endif()

set(arrays "")
set(rows "")
set(index 0)
foreach(path IN LISTS files)
    if(path MATCHES "\\.html$")
        set(mime "text/html")
    elseif(path MATCHES "\\.js$")
        set(mime "text/javascript")
    elseif(path MATCHES "\\.css$")
        set(mime "text/css")
    elseif(path MATCHES "\\.txt$")
        set(mime "text/plain")
    elseif(path MATCHES "\\.mp4$")
        set(mime "video/mp4")
    else()
        message(FATAL_ERROR "${ROOT}/${path}: no mime type for this file's extension")
    endif()
    if(path MATCHES "[\"\\\\]")
        message(FATAL_ERROR "${ROOT}/${path}: the path holds a quote or a backslash")
    endif()
    file(READ "${ROOT}/${path}" hex HEX)
    file(SHA256 "${ROOT}/${path}" digest)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," sha "${digest}")
    string(LENGTH "${hex}" hex_length)
    if(hex_length EQUAL 0)
        set(span "{}")
    else()
        string(APPEND arrays "unsigned char const f${index}[] = {${bytes}};\n")
        set(span "f${index}")
    endif()
    string(APPEND rows "        {\"${path}\", \"${mime}\", ${span}, {${sha}}, ${time}u, ${time}u},\n")
    math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from ${ROOT}; edit the files there instead.
#include \"app/assets/respond.hpp\"

namespace norvo_app::assets {

namespace {

${arrays}
}  // namespace

std::span<Entry const> ${NAME}() {
    static Entry const entries[] = {
${rows}    };
    return {entries, ${index}};
}

}  // namespace norvo_app::assets
")
if(index EQUAL 0)
    string(REPLACE "static Entry const entries[] = {\n    };\n    return {entries, 0};"
                   "return {};" content "${content}")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/../../../cmake/write_if_changed.cmake")
write_if_changed("${OUTPUT}" "${content}")
