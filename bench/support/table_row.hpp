#pragma once

// One row of the table that bench/run.sh gathers from every benchmark: a line of its own,
// "table|measure|ours|peer|ratio|goal|met", printed beside the benchmark's own detail.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace norvo_bench {

/// A figure with its unit, formatted as printf formats it, for a row's cell.
[[gnu::format(printf, 1, 2)]] inline std::string figure(char const* format, ...) {
    char out[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(out, sizeof out, format, args);
    va_end(args);
    return out;
}

/// Prints the row of `measure`: our figure and the peer's of the same run, both with their
/// unit, their ratio (none where it means nothing), the goal and whether it is met (nullopt
/// where the run lacks the figure the goal is judged against).
inline void table_row(std::string_view measure, std::string const& ours, std::string const& peer,
                      double ratio, std::string_view goal, std::optional<bool> met) {
    char r[32] = "-";
    if (std::isfinite(ratio) && ratio > 0) {
        std::snprintf(r, sizeof r, "%.2fx", ratio);
    }
    std::printf("table|%.*s|%s|%s|%s|%.*s|%s\n", static_cast<int>(measure.size()), measure.data(),
                ours.c_str(), peer.c_str(), r, static_cast<int>(goal.size()), goal.data(),
                !met   ? "not judged"
                : *met ? "met"
                       : "not met");
    std::fflush(stdout);
}

}  // namespace norvo_bench
