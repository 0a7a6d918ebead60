// The file tools against their peers in the same run: a 1 KiB `fs_read` through the whole call
// wrapper (journal on, informational logging to a discarding sink) beside open+read+close, and an
// `fs_search` by name over 100,000 files in 1,000 folders beside find and ripgrep.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../support/table_row.hpp"
#include "machine/dispatch/dispatch.hpp"
#include "machine/tools/fs/fs.hpp"
#include "observe/log.hpp"
#include "observe/logger.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Drops every line it is handed, so the timings hold no cost of a real log output.
class Discard final : public norvo_observe::Sink {
public:
    void write(std::string_view) override {}
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Spread {
    double median;
    double p99;
};

// Takes its samples by value because it sorts them, which leaves the caller's order alone. `v`
// must hold at least one sample. For the 2000 rounds below, the median is the element at index
// 1000 and p99 the one at 1980 (2000 * 99 / 100).
Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Times a command line through the shell, in milliseconds, with the shell's own start included. An
// exit status below 126 still gives a figure: rg ends with 1 when it lists no file, which is the
// expected result here. -1 stands for no figure, and the choice of the faster peer in main relies
// on that.
double run_command(std::string const& command) {
    auto start = Clock::now();
    int rc = std::system((command + " >/dev/null 2>&1").c_str());
    auto took = ms(Clock::now() - start);
    // A shell that could not find or run the program answers 127 or 126: no figure.
    if (rc == -1 || (WIFEXITED(rc) && WEXITSTATUS(rc) >= 126)) {
        return -1;
    }
    return took;
}

}  // namespace

// Sets up a private home folder, times both tools against their peers and removes the folder
// again. A missed goal shows only in the printed text and the table rows; the exit status stays 0.
int main() {
    // mkdtemp writes the chosen name over the X's in place, so this must be a writable string, and
    // it holds the real path afterwards.
    std::string pattern = "/tmp/norvo-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return 1;
    }
    fs::path const root = pattern;
    fs::path const home = root / "home";
    fs::path const machine = home / ".config/norvo";
    fs::create_directories(machine);
    ::setenv("HOME", home.c_str(), 1);  // the benchmark is its own process

    norvo_observe::Config config;
    config.filter = *norvo_observe::Filter::parse("info");
    config.sink = std::make_unique<Discard>();
    norvo_observe::install(std::make_unique<norvo_observe::Logger>(std::move(config)));

    // Declared before the toolbox, so it is destroyed after it: the options carry this pool's
    // executor.
    boost::asio::thread_pool pool(2);
    norvo_machine::ToolboxOptions options;
    options.blocking = pool.get_executor();
    norvo_tools::gate::CeilingFile file;
    auto toolbox =
        norvo_machine::Toolbox::make(norvo_tools::gate::Ceiling::from(file), machine, options);

    // fs_read of 1 KiB.
    fs::path const kib = home / "kib.txt";
    // The temporary stream is closed at the end of this statement, so all 1024 bytes are in the
    // file before the first read.
    std::ofstream(kib) << std::string(1024, 'k');
    std::vector<std::string> const grants{"read"};
    boost::asio::io_context io;
    int const rounds = 2000;
    std::vector<double> tool_times;
    std::vector<double> plain_times;
    std::string buf(1024, '\0');
    for (int i = 0; i < rounds; ++i) {
        norvo_machine::Cx cx;
        cx.call = static_cast<std::uint64_t>(i + 1);
        // The span covers spawning the coroutine as well as running it, so it is the cost of a
        // whole call.
        auto start = Clock::now();
        boost::asio::co_spawn(
            io,
            norvo_machine::tools::call_with(toolbox, std::move(cx), "fs_read", "bench", grants,
                                            R"({"path":"~/kib.txt"})"),
            [](std::exception_ptr, norvo_machine::tools::CallAnswer) {});
        // A run() that has used up its work leaves the context stopped, and the next run() would
        // return at once without touching the new coroutine. restart() clears that state; on the
        // first round it changes nothing.
        io.restart();
        io.run();
        tool_times.push_back(ms(Clock::now() - start));

        // The plain read follows the tool's read of the same file in each round, so both sides see
        // the same cache state and similar load. The buffer is allocated before the loop and stays
        // out of the time.
        start = Clock::now();
        int fd = ::open(kib.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t n = ::read(fd, buf.data(), buf.size());
        ::close(fd);
        plain_times.push_back(ms(Clock::now() - start));
        // Checked after the clock has stopped; a failed or short read ends the benchmark instead
        // of giving a false figure.
        if (n != 1024) {
            return 1;
        }
    }
    auto tool = spread(tool_times);
    auto plain = spread(plain_times);
    fmt::print("fs_read 1 KiB via call_with: median {:.4f} ms, p99 {:.4f} ms\n", tool.median,
               tool.p99);
    fmt::print("open+read+close:             median {:.4f} ms, p99 {:.4f} ms\n", plain.median,
               plain.p99);
    fmt::print("ratio (median): {:.1f}; goal: median at most 0.3 ms ({})\n",
               tool.median / plain.median, tool.median <= 0.3 ? "met" : "missed");
    // The times are in milliseconds, so the factor 1e3 gives microseconds: the limit of 0.3 is the
    // 300 us named in the goal.
    norvo_bench::table_row("fs_read 1 KiB through the toolbox, median",
                           fmt::format("{:.1f} us", tool.median * 1e3),
                           fmt::format("{:.1f} us open+read+close", plain.median * 1e3),
                           tool.median / plain.median, "at most 300 us", tool.median <= 0.3);

    // fs_search over 100,000 files in 1,000 folders.
    fs::path const tree = home / "tree";
    // 1000 folders of 100 empty files each, from d0000/f000.txt to d0999/f099.txt.
    for (int d = 0; d < 1000; ++d) {
        fs::path const folder = tree / fmt::format("d{:04}", d);
        fs::create_directories(folder);
        for (int f = 0; f < 100; ++f) {
            int fd = ::open((folder / fmt::format("f{:03}.txt", f)).c_str(),
                            O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ::close(fd);
        }
    }
    // Every file made above ends in .txt, so the pattern matches none of them and the number of
    // matches cannot reach `limit`.
    norvo_tools::defs::FsSearch in{.root = tree.native(), .name = "*.nomatch"};
    in.max_depth = 64;
    in.limit = 2000;
    // The peers run after this pass too, so they also find the folder entries already cached.
    norvo_machine::tools::fs::search(toolbox, tree, in, {});  // warm the caches
    auto start = Clock::now();
    auto out = norvo_machine::tools::fs::search(toolbox, tree, in, {});
    double const ours = ms(Clock::now() - start);
    double const find = run_command(fmt::format("find {} -name '*.nomatch'", tree.native()));
    double const rg =
        run_command(fmt::format("rg --files -uu -j1 -g '*.nomatch' {}", tree.native()));
    fmt::print("fs_search name *.nomatch, {} files: {:.1f} ms (truncated: {})\n", out.scanned, ours,
               out.truncated);
    fmt::print("find: {:.1f} ms, rg -j1: {:.1f} ms\n", find, rg);
    // Picks the smaller valid time. With find at 120 and rg at 80 it is 80; with find at -1 and rg
    // at 80 it is also 80. If both are -1 it stays -1, the ratio turns negative, and the row shows
    // "-" and "not judged".
    double faster = find;
    if (rg > 0 && (faster < 0 || rg < faster)) {
        faster = rg;
    }
    fmt::print("ratio to the faster peer: {:.2f}; goal: at most 1.2\n", ours / faster);
    norvo_bench::table_row(fmt::format("fs_search of {} files by name", out.scanned),
                           fmt::format("{:.1f} ms", ours),
                           fmt::format("{:.1f} ms {}", faster, faster == rg ? "rg -j1" : "find"),
                           ours / faster, "at most 1.2x the faster of find and rg",
                           faster > 0 ? std::optional<bool>(ours / faster <= 1.2) : std::nullopt);

    // The error_code overload keeps a failed cleanup from throwing after the figures are printed.
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
