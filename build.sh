#!/usr/bin/env bash
# build.sh release|test|fuzz|bench [target...]: configures and builds one of the project's builds under
# build/, whole or just the named targets.
set -euo pipefail
cd "$(dirname "$0")"
kind=${1:-release}
shift $(($# > 0 ? 1 : 0))
targets=()
(($#)) && targets=(--target "$@")
jobs=${NORVO_JOBS:-$(nproc)}
# A compiler cache, where the machine has one, makes rebuilds in other checkouts cheap.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# lld links the sanitized test and fuzz programs several times faster than the default linker.
linker=()
command -v ld.lld >/dev/null && linker=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)
case "$kind" in
    release)
        cmake -S . -B build/release -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release -DNORVO_TESTS=OFF
        cmake --build build/release -j "$jobs" "${targets[@]}" ;;
    test)
        # Precompiled headers, batches of files (cmake/unity.cmake) and lld: most of this build's
        # time is reading the same headers, making the same templates in every file and linking
        # large sanitized programs. No debug information: it took a tenth of the compile, and
        # the sanitizers' reports name the functions without it (UndefinedBehaviorSanitizer's
        # keep their lines too).
        cmake -S . -B build/test -G Ninja "${launcher[@]}" "${linker[@]}" -DCMAKE_BUILD_TYPE=Debug \
            -DNORVO_SANITIZE=ON -DNORVO_PCH=ON -DNORVO_UNITY="${NORVO_UNITY:-ON}" -DCMAKE_CXX_FLAGS_DEBUG="-O0"
        cmake --build build/test -j "$jobs" "${targets[@]}" ;;
    fuzz)
        # Only the files of each library that a fuzz target links (fuzz/sources.cmake), in
        # build/fuzz; with NORVO_FUZZ_FILES=1 every file, one object a file, in build/fuzz-files,
        # from which fuzz/needed_sources.py writes that list.
        fuzz_dir=build/fuzz
        files=()
        if [[ -n ${NORVO_FUZZ_FILES:-} ]]; then
            fuzz_dir=build/fuzz-files
            files=(-DNORVO_FUZZ_ALL_SOURCES=ON -DNORVO_UNITY=OFF)
        fi
        # -O0 with line tables: under the sanitizers and the coverage the Beast and Asio files
        # take a minute each at -O1 and several at -O2, and the short runs here need the
        # coverage, not the speed. The same precompiled headers and batches as the test build.
        cmake -S . -B "$fuzz_dir" -G Ninja "${launcher[@]}" "${linker[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVO_FUZZ=ON \
            -DNORVO_PCH=ON -DNORVO_UNITY="${NORVO_UNITY:-ON}" \
            -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
            -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -gline-tables-only" \
            -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O0 -gline-tables-only" "${files[@]}"
        (($#)) || targets=(--target fuzz_all)
        cmake --build "$fuzz_dir" -j "$jobs" "${targets[@]}" ;;
    bench)
        cmake -S . -B build/bench -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release -DNORVO_TESTS=OFF \
            -DNORVO_BENCH=ON
        cmake --build build/bench -j "$jobs" "${targets[@]}" ;;
    *)
        echo "usage: build.sh release|test|fuzz|bench" >&2
        exit 2 ;;
esac
