# norvo_use_pch(<target> lib|test|fuzz): with NORVO_PCH, the target reuses the one precompiled header
# of its kind, made once by a host target of its own. The hosts are made on first use, once the
# packages are found.
function(norvo_use_pch target kind)
    if(NOT NORVO_PCH)
        return()
    endif()
    if(NOT TARGET norvo_pch_lib)
        add_library(norvo_pch_lib STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/lib.cpp)
        target_link_libraries(norvo_pch_lib PRIVATE Boost::json fmt::fmt)
        target_precompile_headers(norvo_pch_lib PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/common.hpp)
    endif()
    if(kind STREQUAL "test" AND NOT TARGET norvo_pch_test)
        add_executable(norvo_pch_test ${PROJECT_SOURCE_DIR}/cmake/pch/host.cpp)
        target_link_libraries(norvo_pch_test PRIVATE Boost::json fmt::fmt GTest::gmock GTest::gtest)
        target_precompile_headers(norvo_pch_test PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/test.hpp)
    endif()
    if(kind STREQUAL "fuzz" AND NOT TARGET norvo_pch_fuzz)
        # A program of its own: the fuzz targets are compiled as programs, not as library code.
        add_executable(norvo_pch_fuzz ${PROJECT_SOURCE_DIR}/cmake/pch/host.cpp)
        target_link_libraries(norvo_pch_fuzz PRIVATE Boost::json fmt::fmt)
        target_precompile_headers(norvo_pch_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/common.hpp)
    endif()
    target_precompile_headers(${target} REUSE_FROM norvo_pch_${kind})
endfunction()

# norvo_library(<name> [SOURCES ...] [LINUX ...] [APPLE ...] [PUBLIC ...] [PRIVATE ...])
# Defines norvo_<name> with the alias norvo::<name>. Without SOURCES it takes every .cpp of the
# folder; files ending in _linux.cpp or _macos.cpp are kept only on their platform.
function(norvo_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LINUX;APPLE;PUBLIC;PRIVATE" ${ARGN})
    if(NOT ARG_SOURCES)
        file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
        list(FILTER ARG_SOURCES EXCLUDE REGEX "_(linux|macos)\\.cpp$")
        file(GLOB linux_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_linux.cpp)
        file(GLOB apple_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_macos.cpp)
        list(APPEND ARG_LINUX ${linux_sources})
        list(APPEND ARG_APPLE ${apple_sources})
    endif()
    if(APPLE)
        list(APPEND ARG_SOURCES ${ARG_APPLE})
    else()
        list(APPEND ARG_SOURCES ${ARG_LINUX})
    endif()
    if(DEFINED norvo_fuzz_sources_${name})
        # The fuzz build: only the files a fuzz target links (fuzz/sources.cmake), and those
        # generated in the build.
        set(kept "")
        set(tree ${PROJECT_SOURCE_DIR}/src)
        foreach(file ${ARG_SOURCES})
            cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
            cmake_path(IS_PREFIX tree "${file}" NORMALIZE in_tree)
            cmake_path(RELATIVE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
            if(NOT in_tree OR file IN_LIST norvo_fuzz_sources_${name})
                list(APPEND kept ${file})
            endif()
        endforeach()
        if(NOT kept)
            # The linker takes nothing from it, but its folder may still set its properties.
            set(kept ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
        endif()
        set(ARG_SOURCES ${kept})
    endif()
    if(ARG_SOURCES)
        add_library(norvo_${name} STATIC ${ARG_SOURCES})
        target_include_directories(norvo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(norvo_${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
        norvo_use_pch(norvo_${name} lib)
    else()
        add_library(norvo_${name} INTERFACE)
        target_include_directories(norvo_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(norvo_${name} INTERFACE ${ARG_PUBLIC})
    endif()
    add_library(norvo::${name} ALIAS norvo_${name})
endfunction()

# norvo_test(<name> [SOURCES ...] [LIBS ...] [SHARED_SUPPORT] [COST <seconds>])
# One GoogleTest program per component: without SOURCES it takes tests/*_test.cpp and every other
# .cpp under tests/support, except with SHARED_SUPPORT, where tests/support is a library of its
# own (built once for every program that uses it) and is linked instead. COST, about the seconds
# of the program's longest test, makes ctest start its tests before those without one, so that a
# long test does not start last and end the run alone.
function(norvo_test name)
    if(NOT NORVO_TESTS OR NORVO_FUZZ)
        return()
    endif()
    cmake_parse_arguments(ARG "SHARED_SUPPORT" "COST" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_SOURCES)
        file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
        if(NOT ARG_SHARED_SUPPORT)
            file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
            list(APPEND ARG_SOURCES ${support})
        endif()
    endif()
    if(NOT ARG_SOURCES)
        return()
    endif()
    add_executable(${name}_test ${ARG_SOURCES})
    target_link_libraries(${name}_test PRIVATE norvo::${name} ${ARG_LIBS} GTest::gmock GTest::gtest_main)
    norvo_use_pch(${name}_test test)
    set(cost "")
    if(ARG_COST)
        set(cost COST ${ARG_COST})
    endif()
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 ${cost})
endfunction()

# norvo_test_runs(<target> <dependency>...): the tests of <target> run these programs or read the
# file a custom target writes (NORVO_OUTPUT). Its link waits for them, not the compile of its
# files, which would otherwise start only once the last program is linked.
function(norvo_test_runs target)
    # At the end of the configure, when every program named is defined.
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL norvo_test_runs_now ${target} ${ARGN})")
endfunction()

function(norvo_test_runs_now target)
    foreach(dep ${ARGN})
        get_target_property(type ${dep} TYPE)
        get_target_property(output ${dep} NORVO_OUTPUT)
        if(type STREQUAL "EXECUTABLE")
            set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${dep}>)
        elseif(output)
            set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${output})
        else()
            message(FATAL_ERROR "norvo_test_runs: ${dep} is neither a program nor a target that writes a file")
        endif()
    endforeach()
endfunction()

# norvo_program(<name> SOURCES ... [LIBS ...]): an executable placed in bin/.
function(norvo_program name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${NORVO_BIN_DIR})
endfunction()

# norvo_fuzz(<name> SOURCES ... LIBS ...): a libFuzzer target, built only with NORVO_FUZZ.
function(norvo_fuzz name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(fuzz_${name} ${ARG_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${NORVO_BIN_DIR})
    norvo_use_pch(fuzz_${name} fuzz)
    # fuzz_all builds every target and only the libraries they link.
    if(NOT TARGET fuzz_all)
        add_custom_target(fuzz_all)
    endif()
    add_dependencies(fuzz_all fuzz_${name})
endfunction()

# Release programs: each function and object in a section of its own, so the linker drops what
# nothing calls and start-up touches fewer pages of text.
if(CMAKE_BUILD_TYPE STREQUAL Release)
    add_compile_options(-ffunction-sections -fdata-sections)
    # Given to the link as well: with link-time optimisation the code is made there, and
    # without them the linker gets one section per partition and can drop nothing.
    add_link_options(-ffunction-sections -fdata-sections -Wl,--gc-sections)
    # Link-time optimisation (-flto=auto: the link runs its parts in parallel, under the build
    # tool's jobs), with the archiver that keeps the libraries' objects readable to it.
    set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
endif()
