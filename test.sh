#!/usr/bin/env bash
# Sets up the machine, builds the sanitized test build and the fuzz targets, runs every test
# and each fuzz target for a short bounded time.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
./build.sh test
ctest --test-dir build/test --output-on-failure -j "$(nproc)" --timeout 300 | tee build/test/ctest.log
./build.sh fuzz
for target in build/fuzz/bin/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus=fuzz/corpus/${name#fuzz_}
    mkdir -p "build/fuzz/corpus/$name"
    echo "fuzzing $name for 20 s"
    "$target" -max_total_time=20 -timeout=10 -rss_limit_mb=4096 \
        "build/fuzz/corpus/$name" $( [ -d "$corpus" ] && echo "$corpus" ) 2>"build/fuzz/$name.log" \
        || { tail -50 "build/fuzz/$name.log"; exit 1; }
    tail -1 "build/fuzz/$name.log"
done
# The tests' count last, so that it is the closing line of the run.
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' build/test/ctest.log | tail -1)
total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
failed=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$summary")
echo "tests: $((total - failed)) passed, $failed failed"
