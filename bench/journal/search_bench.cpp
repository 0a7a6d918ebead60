// Searching the journal for a rare word beside `LC_ALL=C tac | grep -m 100` over the same day
// files, in the same run. The search reads at most 64 MiB and stops there; tac and grep read
// until they have 100 matches or the files end.
//   search_bench [MiB of day files, 500 by default]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "../support/table_row.hpp"
#include "machine/journal/journal.hpp"
#include "machine/journal/search.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Midnight UTC, so adding whole days of 86,400,000 ms stays on midnight, and the line offsets of
// at most 199,999 ms added to it never cross into the next day.
constexpr std::uint64_t first_day_ms = 1740787200000;  // 2025-03-01

// Day files of call lines, one in 50,000 naming the word searched for.
void fill(fs::path const& dir, std::uint64_t bytes) {
    fs::create_directories(dir);
    // Counts call lines only, not each file's opening day line, so the folder ends slightly above
    // `bytes`.
    std::uint64_t written = 0;
    std::uint64_t n = 0;
    for (int day = 0; written < bytes; ++day) {
        auto ms = first_day_ms + static_cast<std::uint64_t>(day) * 86'400'000;
        // Closed at the end of each pass of the day loop, which flushes it: the files are complete
        // before anything searches them.
        std::ofstream out(dir / (norvo_machine::journal::day_name(ms) + ".jsonl"));
        out << "{\"day\":\"" << norvo_machine::journal::day_name(ms) << "\",\"v\":1}\n";
        for (int i = 0; i < 200'000 && written < bytes; ++i, ++n) {
            std::string path = n % 50'000 == 0 ? "/srv/needle/report.txt" : "/home/u/src/file.cpp";
            std::string line =
                "{\"args\":{\"max_bytes\":65536,\"path\":\"" + path +
                "\"},\"author\":\"agent:bench\",\"call\":" + std::to_string(n) +
                ",\"digest\":\"3f79bb7b435b05321651daefd374cdc681dc06faa65e374e38337b88ca046dea\""
                ",\"kind\":\"call\",\"ms\":3,\"outcome\":\"ok\",\"sealed\":false,\"t\":" +
                std::to_string(ms + static_cast<std::uint64_t>(i)) + ",\"tool\":\"fs_read\"}\n";
            out << line;
            written += line.size();
        }
    }
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500;
    auto dir = fs::temp_directory_path() / ("norvo-search-bench-" + std::to_string(::getpid()));
    fill(dir, mib << 20);
    std::string files;
    std::vector<fs::path> days = norvo_machine::journal::days_newest_first(dir);
    for (auto const& d : days) {
        files += " " + d.native();
    }
    // tac reverses each file in the order given, so with the newest day first grep meets the
    // newest line first. At the default 500 MiB, lines of roughly 260 bytes give about 40 matches,
    // fewer than 100, so grep reads to the end.
    std::string peer = "LC_ALL=C tac" + files + " | LC_ALL=C grep -m 100 needle > /dev/null";

    double best_ours = 1e18;
    double best_peer = 1e18;
    std::size_t found = 0;
    bool more = false;
    for (int turn = 0; turn < 3; ++turn) {
        auto start = Clock::now();
        // The word occurs only in the path inside `args`, and the author is the one `fill` writes
        // on every line.
        auto answer = norvo_machine::journal::search(
            dir, {.text = "needle"}, {.author = "agent:bench", .see_args = true}, 100);
        best_ours = std::min(best_ours, seconds_since(start));
        found = answer.events.size();
        more = answer.more;
        start = Clock::now();
        // The shell returns the status of grep, the last command of the pipe, so finding no match
        // also counts as a failure here.
        if (std::system(peer.c_str()) != 0) {
            std::fprintf(stderr, "the peer command failed\n");
        }
        best_peer = std::min(best_peer, seconds_since(start));
    }
    std::printf(
        "search of %llu MiB for a rare word: ours %.3f s (%zu events, more %s, read at "
        "most 64 MiB), tac | grep -m 100 %.3f s, ratio %.2f\n",
        static_cast<unsigned long long>(mib), best_ours, found, more ? "true" : "false", best_peer,
        best_ours / best_peer);
    // The two sides may read different amounts, so the row carries no target and no verdict.
    norvo_bench::table_row("journal search of 64 MiB for a rare word (informational)",
                           norvo_bench::figure("%.3f s", best_ours),
                           norvo_bench::figure("%.3f s tac into grep -m 100", best_peer),
                           best_ours / best_peer, "-", std::nullopt);
    fs::remove_all(dir);
    return 0;
}
