# cmake -DSOURCE_DIR=<tree> -DOUTPUT=<file.cpp> -DVERSION=<x.y.z> -DPROFILE=<name>
#       [-DGIT=<git>] -P build_values.cmake
# Records the build's values in OUTPUT. Runs on every build, and rewrites OUTPUT only when a
# value changed, so an unchanged tree recompiles nothing.
set(commit "unknown")
set(dirty "false")
set(commit_time "")
if(GIT)
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --verify --quiet HEAD
                    OUTPUT_VARIABLE head RESULT_VARIABLE head_failed
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # Only the tree's own repository counts: a tarball unpacked inside another checkout has no
    # commit of its own.
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    file(REAL_PATH "${SOURCE_DIR}" source_real)
    if(top)
        file(REAL_PATH "${top}" top)
    endif()
    if(NOT top STREQUAL source_real)
        set(head_failed 1)
    endif()
    if(NOT head_failed AND head MATCHES "^[0-9a-f]+$")
        # The first 12 digits of the full id: exactly 12, where --short may give more.
        string(SUBSTRING "${head}" 0 12 commit)
        execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" status --porcelain
                        OUTPUT_VARIABLE changes RESULT_VARIABLE status_failed ERROR_QUIET)
        if(status_failed OR NOT changes STREQUAL "")
            set(dirty "true")
        endif()
        execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" show -s --format=%ct HEAD
                        OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
endif()
# The commit's own date keeps builds of one commit identical; string(TIMESTAMP) takes the time
# from SOURCE_DATE_EPOCH when it is set, and without a commit uses the environment's or today.
if(commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${commit_time}")
endif()
string(TIMESTAMP date "%Y-%m-%d" UTC)

set(content "// Generated at build time by build_values.cmake.
#include \"buildinfo/build_values.hpp\"

namespace norvo_buildinfo {

constinit BuildValues const BUILD{
    .version = \"${VERSION}\",
    .commit = \"${commit}\",
    .dirty = ${dirty},
    .date = \"${date}\",
    .profile = \"${PROFILE}\",
};

}  // namespace norvo_buildinfo
")
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/write_if_changed.cmake")
write_if_changed("${OUTPUT}" "${content}")
