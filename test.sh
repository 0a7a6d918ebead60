#!/usr/bin/env bash
# Sets up the machine, checks the formatting, builds the sanitized test build and the fuzz
# targets, runs every test and the fuzz targets side by side for a short bounded time.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh

# As root, the end-to-end tests run the programs as nobody, who must be able to reach them.
if [[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null &&
    ! setpriv --reuid=65534 --regid=65534 --clear-groups -- test -x "$PWD/build.sh"; then
    echo "test.sh: the user nobody cannot reach $PWD, where the end-to-end tests run programs as nobody; put the checkout in a folder others may enter (not under /root)" >&2
    exit 1
fi

# Every tracked source is as the checked-in .clang-format writes it.
clang-format --version | grep -q 'version 14\.' || { echo "test.sh: clang-format 14 is needed" >&2; exit 1; }
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z 'src/*.cpp' 'src/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp' 'bench/*.cpp' 'bench/*.hpp' 'e2e/*.cpp' 'e2e/*.hpp' |
        xargs -0 -r -n 64 -P "$(nproc)" clang-format --dry-run --Werror ||
        { echo "test.sh: the files above are not formatted; run clang-format -i on them" >&2; exit 1; }
fi

# The fuzz build runs beside the test build, so that neither leaves a core idle while it waits
# on a long file or a link; both are done before any test runs, so that the tests have the
# machine to themselves.
mkdir -p build
./build.sh fuzz >build/fuzz-build.log 2>&1 &
fuzz_build=$!
test_built=0
./build.sh test && test_built=1
fuzz_built=0
wait "$fuzz_build" && fuzz_built=1
if ((!fuzz_built)); then
    tail -50 build/fuzz-build.log
    echo "test.sh: the fuzz build failed" >&2
fi
((test_built && fuzz_built)) || exit 1
# Batches and the precompiled header hide a header that forgets an include; each is compiled
# alone here, with its target's flags.
headers_sound=0
python3 check_headers.py build/test >build/test/headers.log 2>&1 && headers_sound=1
tail -1 build/test/headers.log
((headers_sound)) || { grep -A12 'does not compile on its own' build/test/headers.log | head -80; }
# A failing test does not stop the run: the fuzz targets still run, and the count comes last.
ctest --test-dir build/test --output-on-failure -j "$(nproc)" --timeout 300 | tee build/test/ctest.log ||
    true

# The fuzz targets run side by side, each for a bounded time, at most NORVO_FUZZ_JOBS at once
# (each may hold up to 2 GB); any failure fails the run.
fuzz_seconds=${NORVO_FUZZ_SECONDS:-20}
fuzz_jobs=${NORVO_FUZZ_JOBS:-24}
pids=()
names=()
for target in build/fuzz/bin/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus=fuzz/corpus/${name#fuzz_}
    flags=fuzz/${name#fuzz_}.flags  # the target's own libFuzzer flags, one line
    mkdir -p "build/fuzz/corpus/$name"
    # A finished target's status stays with the shell for the wait below.
    while (($(jobs -rp | wc -l) >= fuzz_jobs)); do
        wait -n || true
    done
    echo "fuzzing $name for $fuzz_seconds s"
    "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
        $( [ -f "$flags" ] && cat "$flags" ) \
        "build/fuzz/corpus/$name" $( [ -d "$corpus" ] && echo "$corpus" ) \
        >"build/fuzz/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
done
fuzz_failed=0
for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
        tail -1 "build/fuzz/${names[$i]}.log"
    else
        echo "fuzz target ${names[$i]} failed:"
        tail -50 "build/fuzz/${names[$i]}.log"
        fuzz_failed=1
    fi
done

# The tests' count last, so that it is the closing line of the run.
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' build/test/ctest.log | tail -1 ||
    true)
[ -n "$summary" ] || summary="0% tests passed, 1 tests failed out of 1"  # ctest gave no count
total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
failed=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$summary")
echo "tests: $((total - failed)) passed, $failed failed"
if ((fuzz_failed)) || ((failed)) || ((!headers_sound)); then
    exit 1
fi
