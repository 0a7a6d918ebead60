// The disk walk beside its peer in the same run: one thread's `Walk::item` over 200,000 files in
// 2,000 folders against `du -sb` of the same tree (median of five warm runs each), then the
// measured cleanable total beside what a dry-run clean would free, which must be equal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../support/table_row.hpp"
#include "machine/tools/disk/chosen.hpp"
#include "machine/tools/disk/clean.hpp"
#include "machine/tools/disk/usage.hpp"
#include "machine/tools/disk/walk.hpp"

namespace {

namespace fs = std::filesystem;
namespace disk = norvo_machine::tools::disk;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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
    std::vector<double> walk_ms;
    std::vector<double> du_ms;
    std::uint64_t facts = 0;
    std::string const du = "du -sb '" + item.native() + "' >/dev/null 2>&1";
    for (int round = 0; round < 6; ++round) {
        auto start = Clock::now();
        disk::Walk walk(norvo_machine::tools::steady_clock(), std::chrono::system_clock::now());
        auto found = walk.item(item, cache_item);
        auto took = ms(Clock::now() - start);
        facts = found ? found->size() : 0;
        start = Clock::now();
        int rc = std::system(du.c_str());
        auto du_took = ms(Clock::now() - start);
        if (round == 0) {
            continue;  // warms the caches
        }
        walk_ms.push_back(took);
        du_ms.push_back(rc == 0 ? du_took : -1);
    }
    double const w = median(walk_ms);
    double const d = median(du_ms);
    fmt::print(
        "walk of {} files in {} folders: {:.1f} ms; du -sb: {:.1f} ms; ratio {:.2f} "
        "(goal <= 1.0)\n",
        facts, folders, w, d, d > 0 ? w / d : 0.0);
    norvo_bench::table_row(fmt::format("disk walk of {} files", facts), fmt::format("{:.1f} ms", w),
                           fmt::format("{:.1f} ms du -sb", d), w / d, "at most 1.0x",
                           d > 0 && w <= d);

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
