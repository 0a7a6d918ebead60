// The disk walk beside its peer in the same run: one thread's `Walk::item` over 200,000 files in
// 2,000 folders, as the usage tool walks (added up) and as a clean walks (every fact kept),
// against `du -sb` of the same tree (spawned without a shell), in turns, over nine warm rounds:
// the medians in wall and in CPU time, and the median of the rounds' own ratios, then the
// measured cleanable total beside what a dry-run clean would free, which must be equal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "../support/table_row.hpp"
#include "machine/tools/disk/chosen.hpp"
#include "machine/tools/disk/clean.hpp"
#include "machine/tools/disk/usage.hpp"
#include "machine/tools/disk/walk.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace disk = norvo_machine::tools::disk;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

constexpr int rounds = 9;  // a multiple of three: each contestant goes first as often

/// The CPU time this thread has used, user and system.
double thread_cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Run {
    double wall_ms = 0;
    double cpu_ms = 0;
    bool ok = false;
    std::uint64_t facts = 0;
};

/// One walk of `item`, timed in wall and in this thread's CPU time: added up as the usage tool
/// does, or with every fact and its path kept, as a clean does.
Run walk_of(fs::path const& item, disk::CleanItem const& clean_item, bool keep_facts) {
    auto const cpu_start = thread_cpu_ms();
    auto const start = Clock::now();
    disk::Walk walk(norvo_machine::tools::steady_clock(), std::chrono::system_clock::now());
    Run run;
    if (keep_facts) {
        auto found = walk.item(item, clean_item);
        run.ok = found.has_value();
        run.facts = found ? found->size() : 0;
    } else {
        auto sums = walk.tally(item, clean_item, std::nullopt);
        run.ok = sums.has_value();
        run.facts = sums ? sums->files : 0;
    }
    run.wall_ms = ms(Clock::now() - start);
    run.cpu_ms = thread_cpu_ms() - cpu_start;
    return run;
}

/// `du -sb path`, spawned without a shell, its output thrown away; its CPU time is the
/// kernel's account of the child, user and system.
Run du_of(std::string const& path) {
    Run run;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string du = "du";
    std::string sb = "-sb";
    std::string where = path;
    char* argv[] = {du.data(), sb.data(), where.data(), nullptr};
    auto const start = Clock::now();
    pid_t pid = 0;
    int const spawned = ::posix_spawnp(&pid, "du", &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return run;
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) {
        return run;
    }
    run.wall_ms = ms(Clock::now() - start);
    auto const tv_ms = [](timeval t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    run.cpu_ms = tv_ms(usage.ru_utime) + tv_ms(usage.ru_stime);
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

/// The runs of one contestant, and their medians.
struct Series {
    std::vector<double> wall_ms;
    std::vector<double> cpu_ms;

    void add(Run const& run) {
        wall_ms.push_back(run.wall_ms);
        cpu_ms.push_back(run.cpu_ms);
    }

    double wall() const { return median(wall_ms); }

    double cpu() const { return median(cpu_ms); }
};

/// The median of the rounds' own ratios of `ours` to `peer`: each round's pair ran side by side,
/// so a change of the machine's load between rounds moves both.
double median_ratio(std::vector<double> const& ours, std::vector<double> const& peer) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size() && i < peer.size(); ++i) {
        ratios.push_back(peer[i] > 0 ? ours[i] / peer[i] : 0.0);
    }
    return ratios.empty() ? 0.0 : median(ratios);
}

}  // namespace

int main() {
    std::string pattern = "/tmp/norvo-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return 1;
    }
    fs::path const root = pattern;
    fs::path const home = root / "home";
    fs::path const item = home / ".claude/debug";
    constexpr int folders = 2'000;
    constexpr int per_folder = 100;
    std::time_t const old = std::time(nullptr) - 10 * 86'400;
    for (int d = 0; d < folders; ++d) {
        fs::path folder = item / fmt::format("d{:04}", d);
        fs::create_directories(folder);
        for (int f = 0; f < per_folder; ++f) {
            fs::path file = folder / fmt::format("f{:03}.log", f);
            int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) {
                return 1;
            }
            char const bytes[] = "some log text\n";
            (void)::write(fd, bytes, sizeof bytes - 1);
            ::close(fd);
            if (d % 2 == 0) {
                struct timespec times[2] = {{old, 0}, {old, 0}};
                ::utimensat(AT_FDCWD, file.c_str(), times, 0);
            }
        }
    }

    disk::CleanItem const cache_item{
        std::nullopt, std::nullopt, {}, std::nullopt, norvo_tools::disk::DiskClass::cache};
    // Each round walks as the usage tool does (added up), as a clean does (every fact and path
    // kept), and runs du.
    Series usage_walk;
    Series clean_walk;
    Series du;
    std::uint64_t facts = 0;
    bool du_ok = true;
    for (int round = 0; round < 1 + rounds; ++round) {
        // The three take turns at going first, so that none always follows the same other.
        Run bare;
        Run kept;
        Run peer;
        for (int turn = 0; turn < 3; ++turn) {
            switch ((round + turn) % 3) {
                case 0:
                    bare = walk_of(item, cache_item, false);
                    break;
                case 1:
                    kept = walk_of(item, cache_item, true);
                    break;
                default:
                    peer = du_of(item.native());
                    break;
            }
        }
        facts = kept.facts;
        if (round == 0) {
            continue;  // warms the caches
        }
        du_ok = du_ok && peer.ok && bare.facts == kept.facts;
        usage_walk.add(bare);
        clean_walk.add(kept);
        du.add(peer);
    }
    double const w = usage_walk.wall();
    double const wc = usage_walk.cpu();
    double const d = du_ok ? du.wall() : 0;
    double const dc = du_ok ? du.cpu() : 0;
    double const k = clean_walk.wall();
    double const kc = clean_walk.cpu();
    double const wr = du_ok ? median_ratio(usage_walk.wall_ms, du.wall_ms) : 0;
    double const wcr = du_ok ? median_ratio(usage_walk.cpu_ms, du.cpu_ms) : 0;
    double const kr = du_ok ? median_ratio(clean_walk.wall_ms, du.wall_ms) : 0;
    double const kcr = du_ok ? median_ratio(clean_walk.cpu_ms, du.cpu_ms) : 0;
    fmt::print(
        "walk of {} files in {} folders (medians of {} rounds), added up: {:.1f} ms, {:.1f} ms "
        "CPU; facts kept: {:.1f} ms, {:.1f} ms CPU; du -sb: {:.1f} ms, {:.1f} ms CPU; median "
        "ratios of a round {:.2f} (CPU {:.2f}) and {:.2f} (CPU {:.2f}) (goal <= 1.0)\n",
        facts, folders, rounds, w, wc, k, kc, d, dc, wr, wcr, kr, kcr);
    norvo_bench::table_row(fmt::format("disk walk of {} files", facts), fmt::format("{:.1f} ms", w),
                           fmt::format("{:.1f} ms du -sb", d), wr, "at most 1.0x",
                           wr > 0 && wr <= 1.0);
    norvo_bench::table_row(fmt::format("disk walk of {} files, CPU", facts),
                           fmt::format("{:.1f} ms", wc), fmt::format("{:.1f} ms du -sb", dc), wcr,
                           "at most 1.0x", wcr > 0 && wcr <= 1.0);
    norvo_bench::table_row(fmt::format("disk walk of {} files, facts kept (clean)", facts),
                           fmt::format("{:.1f} ms", k), fmt::format("{:.1f} ms du -sb", d), kr,
                           "at most 1.0x", kr > 0 && kr <= 1.0);

    disk::Surroundings around;
    around.home = home;
    around.probes.open_files = [] {
        return std::optional<std::set<std::string>>(std::set<std::string>{});
    };
    auto targets = *disk::chosen(std::vector<std::string>{"agent:claude-code"});
    auto usage = disk::measure(targets, around, std::nullopt);
    auto dry = disk::clean::clean(targets, around, {.older_than_days = {}, .dry_run = true});
    std::uint64_t const freed = dry ? dry->freed_bytes : 0;
    fmt::print("usage cleanable {} bytes; dry run would free {} bytes: {}\n", usage.cleanable_bytes,
               freed, usage.cleanable_bytes == freed ? "equal" : "DIFFERENT");
    std::error_code ec;
    fs::remove_all(root, ec);
    return usage.cleanable_bytes == freed ? 0 : 1;
}
