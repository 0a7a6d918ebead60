// One run, four comparisons, the calls on one context that lives from call to call:
//  - `/bin/echo hi` through call_with (journal on, logs discarded) beside a bare posix_spawn,
//    pipe read and waitpid: the median ratio must stay within 1.3x;
//  - `echo hi` as a command line (through `sh -c`) beside a bare spawn of the same shell line,
//    the in-process part of the row measured over the link;
//  - 64 MiB of /dev/zero through exec_run, with and without a sink that takes 1 ms a chunk,
//    beside a bare pipe read: the peak resident growth (after clear_refs) within 128 KiB + 4 MiB;
//  - the processor sampling of sys_metrics (both readings, no wait) beside bare reads of the
//    same files: under 1 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../support/table_row.hpp"
#include "base/testing/temp_dir.hpp"
#include "machine/dispatch/dispatch.hpp"
#include "machine/tools/metrics/metrics.hpp"
#include "platform/sys.hpp"
#include "platform/tests/support/fake_facts_source.hpp"

extern char** environ;

namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace norvo_machine;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

/// Runs `a` to its end on `io`, which lives on from call to call as a service's context does.
template <class T>
T run(net::io_context& io, net::awaitable<T> a) {
    std::optional<T> out;
    net::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
        if (e) {
            std::rethrow_exception(e);
        }
        out = std::move(v);
    });
    io.restart();
    io.run();
    return std::move(*out);
}

/// A bare spawn of `argv` with its stdout piped and read to the end; the bytes read.
std::size_t bare_spawn(char const* const* argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return 0;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    pid_t pid = -1;
    ::posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::size_t total = 0;
    char buf[16384];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
        total += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return total;
}

/// Peak resident kibibytes since the last reset.
long peak_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Bench {
    norvo_base::testing::TempDir tmp;
    norvo_platform::testing::FakeFactsSource facts;
    net::thread_pool pool{2};
    net::io_context io;
    Toolbox tb;

    Bench() : tb(make()) {}

    Toolbox make() {
        std::filesystem::create_directories(tmp / "home/.config/norvo");
        facts.environment["HOME"] = (tmp / "home").native();
        facts.environment["TMPDIR"] = tmp.path().native();
        norvo_tools::gate::CeilingFile file;
        file.off = norvo_tools::RiskSet{};
        ToolboxOptions options;
        options.blocking = pool.get_executor();
        options.facts = &facts;
        return Toolbox::make(norvo_tools::gate::Ceiling::from(file), tmp / "home/.config/norvo",
                             options);
    }

    tools::CallAnswer call(std::string args, Cx cx = {}) {
        cx.call = 1;
        cx.paired = true;
        return run(io, tools::call_with(tb, std::move(cx), "exec_run", "bench", {"exec"},
                                        std::move(args)));
    }
};

}  // namespace

int main() {
    Bench b;
    bool ok = true;

    // Spawning.
    char const* echo[] = {"/bin/echo", "hi", nullptr};
    std::vector<double> bare, tool;
    for (int i = 0; i < 41; ++i) {
        auto t0 = Clock::now();
        bare_spawn(echo);
        auto t1 = Clock::now();
        b.call(R"({"argv":["/bin/echo","hi"]})");
        auto t2 = Clock::now();
        bare.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        tool.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    double ratio = median(tool) / median(bare);
    std::printf("echo: bare %.0f us, exec_run %.0f us, ratio %.2f (limit 1.30)\n", median(bare),
                median(tool), ratio);
    ok = ok && ratio <= 1.3;
    {
        char o[32], q[48];
        std::snprintf(o, sizeof o, "%.0f us", median(tool));
        std::snprintf(q, sizeof q, "%.0f us bare posix_spawn", median(bare));
        norvo_bench::table_row("exec_run of echo hi, in process, median", o, q, ratio,
                               "within 1.3x", ratio <= 1.3);
    }

    // The same line through `sh -c`, as a command given as text runs, beside a bare spawn of
    // the shell: what the link adds is the difference to the row measured over it.
    char const* shell[] = {"/bin/sh", "-c", "echo hi", nullptr};
    std::vector<double> bare_shell, tool_shell;
    for (int i = 0; i < 41; ++i) {
        auto t0 = Clock::now();
        bare_spawn(shell);
        auto t1 = Clock::now();
        b.call(R"({"command":"echo hi"})");
        auto t2 = Clock::now();
        bare_shell.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        tool_shell.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    double const shell_ratio = median(tool_shell) / median(bare_shell);
    std::printf("sh -c 'echo hi': bare %.0f us, exec_run %.0f us, ratio %.2f\n", median(bare_shell),
                median(tool_shell), shell_ratio);
    {
        char o[32], q[48];
        std::snprintf(o, sizeof o, "%.0f us", median(tool_shell));
        std::snprintf(q, sizeof q, "%.0f us bare posix_spawn of sh -c", median(bare_shell));
        norvo_bench::table_row("exec_run of echo hi through sh -c, in process, median", o, q,
                               shell_ratio, "within 1.3x", shell_ratio <= 1.3);
    }

    // Memory with 64 MiB of output.
    char const* zero[] = {"/usr/bin/head", "-c", "67108864", "/dev/zero", nullptr};
    reset_peak();
    long base = peak_kib();
    bare_spawn(zero);
    long bare_growth = peak_kib() - base;
    auto measure = [&](Cx cx) {
        reset_peak();
        long before = peak_kib();
        b.call(R"({"argv":["/usr/bin/head","-c","67108864","/dev/zero"]})", std::move(cx));
        return peak_kib() - before;
    };
    long plain = measure({});
    Cx slow;
    slow.sink = std::make_shared<std::function<net::awaitable<void>(std::string)>>(
        [](std::string) -> net::awaitable<void> {
            net::steady_timer t(co_await net::this_coro::executor, std::chrono::milliseconds(1));
            co_await t.async_wait(net::use_awaitable);
        });
    long sunk = measure(std::move(slow));
    long limit = bare_growth + 128 + 4096;
    std::printf(
        "64 MiB: peak growth bare %ld KiB, exec_run %ld KiB, with a 1 ms sink %ld KiB "
        "(limit %ld KiB)\n",
        bare_growth, plain, sunk, limit);
    ok = ok && plain <= limit && sunk <= limit;

    // Processor sampling.
    namespace m = tools::metrics;
    m::LinuxSource source;
    std::vector<double> sampled, read;
    for (int i = 0; i < 101; ++i) {
        auto t0 = Clock::now();
        auto base_line = m::linux_::begin(source);
        if (base_line) {
            base_line->at -= std::chrono::milliseconds(300);  // as after the wait
        }
        auto parts = m::linux_::finish(base_line, source);
        auto t1 = Clock::now();
        (void)parts;
        (void)norvo_platform::sys::read_file("/proc/stat");
        (void)norvo_platform::sys::read_file("/proc/stat");
        (void)norvo_platform::sys::read_file("/proc/meminfo");
        auto t2 = Clock::now();
        sampled.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        read.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    std::printf("sys_metrics sampling %.3f ms, bare reads %.3f ms (limit 1 ms)\n", median(sampled),
                median(read));
    ok = ok && median(sampled) < 1.0;

    std::printf("%s\n", ok ? "within limits" : "OUTSIDE LIMITS");
    return ok ? 0 : 1;
}
