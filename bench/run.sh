#!/usr/bin/env bash
# bench/run.sh [name...]: runs every benchmark of the bench build once (after ./build.sh bench),
# each sized to take seconds rather than minutes, and prints one table of the rows they report:
# the measure, our figure, the peer's figure of the same run, the ratio, the goal and whether it
# is met. Each benchmark's own detail is printed as it runs and kept under $NORVO_BENCH_LOGS
# (a temporary folder unless set). Names pick some benchmarks only (service, gate, ...).
set -uo pipefail
cd "$(dirname "$0")/.."
bin=build/bench/bin
if [[ ! -d $bin ]]; then
    echo "run.sh: no bench build; run ./build.sh bench first" >&2
    exit 2
fi
logs=${NORVO_BENCH_LOGS:-$(mktemp -d /tmp/norvo-bench-XXXXXX)}
mkdir -p "$logs"

# name, program, environment and arguments. The link runs before the gate, whose goal is half of
# the link stream's throughput in the same run.
benches=(
    "service|service_bench|NORVO_BENCH_LARGE=6|"
    "link|bench_link|NORVO_BENCH_MIB=256|"
    "gate|bench_gate|NORVO_BENCH_MIB=256 NORVO_BENCH_GETS=1000|"
    "control|bench_control||"
    "exec_tools|bench_exec_tools||"
    "exec|spawn_bench||"
    "local_tool|local_tool_bench||"
    "local_api|bench_local_api||"
    "tools|bench_tools||"
    "wire|bench_wire||--benchmark_min_time=0.05"
    "json|bench_json||"
    "usage|bench_usage|NORVO_BENCH_USAGE_MIB=128|"
    "disk_walk|bench_disk_walk||"
    "uploads|bench_uploads||"
    "journal|search_bench||64"
    "journal_append|append_bench||"
    "capabilities|capabilities_bench||"
    "toolbox_fs|bench_toolbox_fs||"
    "download|download_bench||3"
    "selfupdate|selfupdate_bench||3"
    "update|update_bench||"
    "egress|bench_egress|NORVO_BENCH_MIB=64|"
    "app_host|bench_app_host|NORVO_BENCH_MB=20|"
    "app_start|bench_app_start||"
    "computer|bench_computer_capture||"
    "desk_capture|bench_desk_capture||"
    "desk_tree|bench_desk_tree||"
)

wanted() {
    (($# == 0)) && return 0
    local n
    for n in "${picked[@]}"; do
        [[ $n == "$1" ]] && return 0
    done
    return 1
}
picked=("$@")

rows=()
missing=()
for entry in "${benches[@]}"; do
    IFS='|' read -r name program environment arguments <<<"$entry"
    ((${#picked[@]})) && ! wanted "$name" && continue
    if [[ ! -x $bin/$program ]]; then
        missing+=("$name: not built")
        continue
    fi
    extra=()
    if [[ $name == gate && -n ${link_mbs:-} ]]; then
        extra=("NORVO_LINK_STREAM_MBS=$link_mbs")
    fi
    echo "== $name"
    log=$logs/$name.log
    # shellcheck disable=SC2086
    env $environment "${extra[@]}" timeout 600 "$bin/$program" $arguments 2>&1 | tee "$log" |
        grep -v '^table|'
    status=${PIPESTATUS[0]}
    mapfile -t found < <(grep '^table|' "$log")
    rows+=("${found[@]}")
    if ((status != 0)); then
        missing+=("$name: exit status $status (see $log)")
    fi
    if [[ $name == link ]]; then
        link_mbs=$(grep '^table|one link stream, both ways|' "$log" | cut -d'|' -f3 | cut -d' ' -f1)
    fi
done

echo
{
    echo "measure|ours|peer (same run)|ratio|goal|met"
    for row in "${rows[@]}"; do
        echo "${row#table|}"
    done
} | awk -F'|' '{ for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } n[NR] = NF }
    END { for (r = 1; r <= NR; r++) { line = ""; for (i = 1; i <= n[r]; i++) line = line sprintf("%-*s  ", w[i], cell[r, i]); sub(/ +$/, "", line); print line } }'
for m in "${missing[@]}"; do
    echo "not in the table: $m"
done
echo "details: $logs"
