// A call of an approved local tool through the registry (pins checked again, approval checked,
// arguments file written, its own process group, three pipes) beside a bare posix_spawn with
// three pipes and waitpid, in the same run. The program is a copy of /bin/true.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>

#include "../support/table_row.hpp"
#include "local-tool/pin.hpp"
#include "local-tool/registry.hpp"

// Builds a throwaway capability folder under /tmp, loads the registry from it twice, and then
// drives calls of the one tool through an io_context, one at a time. The first load exists to
// learn the tools, so that their hashes can go into the lock that the second load receives. Each
// registry call is followed by a bare spawn of the same file, in one pass with the file left alone
// and one with its times moved. A last loop times the pin hashing by itself, and medians of all
// the samples are printed.
extern char** environ;

namespace {

namespace net = boost::asio;
using namespace norvo_local_tool;
using Clock = std::chrono::steady_clock;

constexpr int calls = 200;

// Sorts its own copy, so the caller's samples keep their order. Needs at least one sample; with an
// even count it takes the upper of the two middle ones, v[100] of 200.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Reads until end of file or an error. End of file comes once every write end is closed, so the
// caller has to close its own copy first or this blocks for good.
void drain(int fd) {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

double bare(std::string const& program) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the original six descriptors out of the program; the copies that dup2
    // puts on 0, 1 and 2 lose the flag and stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char> arg0(program.begin(), program.end());
    arg0.push_back('\0');
    char* argv[] = {arg0.data(), nullptr};
    // The pipes and file actions are made before the clock starts, so the figure covers the spawn,
    // the streams and the wait.
    auto start = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
        std::exit(1);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    (void)::write(in[1], "{}", 2);
    ::close(in[1]);
    // Reading one pipe after the other works because the program prints next to nothing; one that
    // filled the stderr pipe while stdout stayed open would hang here.
    drain(out[0]);
    drain(err[0]);
    int status;
    waitpid(pid, &status, 0);
    auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    ::close(out[0]);
    ::close(err[0]);
    posix_spawn_file_actions_destroy(&actions);
    return took;
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/norvo-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return 1;
    }
    std::filesystem::path const dir = pattern;
    auto caps = dir / "capabilities";
    std::filesystem::create_directories(caps / "bench");
    std::filesystem::create_directories(dir / "scratch");
    // A copy of its own lets the second pass move the file's times without touching the system's
    // program.
    std::filesystem::copy_file("/bin/true", caps / "bench/run");
    // A folder of files that a tool may pin as well (a library, say).
    constexpr int folder_files = 100;
    constexpr std::size_t folder_file_bytes = 65536;
    std::filesystem::create_directories(dir / "lib");
    for (int i = 0; i < folder_files; ++i) {
        std::ofstream(dir / "lib" / fmt::format("{}.py", i))
            << std::string(folder_file_bytes, static_cast<char>('a' + i % 26));
    }
    // The temporary stream closes at the end of the statement, so the manifest is on disk before
    // the registry reads it.
    std::ofstream(caps / "bench.json")
        << R"({"schema_version":1,"id":"m-bench","alias":"bench","kind":"local","tools":[)"
        << R"({"name":"bench","description":"d","risk":"read","concurrency":16,)"
        << R"("transport":{"kind":"process","argv":["run"]}}]})";

    std::array<std::uint8_t, 32> secret{};
    secret.fill(9);
    auto key = std::make_shared<LockKey const>(secret);
    std::set<std::string> const reserved;
    auto home = dir / "home";
    auto first = registry::Registry::load({caps, home, reserved}, {}, key);
    lock::Lock lock;
    for (auto const& t : first.tools()) {
        lock.approve(t, *pin::hash(t), *key);
    }
    auto reg = registry::Registry::load({caps, home, reserved}, std::move(lock), key);
    net::thread_pool pool(1);
    net::io_context io;

    auto program = (caps / "bench/run").string();

    // A tool is installed well before it is called, and a file unchanged since its last read is
    // not read again: the calls wait until the copy's change is three seconds old.
    struct stat made {};

    if (::stat(program.c_str(), &made) != 0) {
        return 1;
    }
    // The change time's fraction is dropped: a change at 100.7 s ends the wait at 103.0 s.
    std::this_thread::sleep_until(
        std::chrono::system_clock::time_point(std::chrono::seconds(made.st_ctim.tv_sec + 3)));

    // With `touched`, the program's times are moved before each call, so it is read again.
    auto round = [&](bool touched, std::vector<double>& ours_us, std::vector<double>& bare_us) {
        for (int i = 0; i < calls; ++i) {
            // Null times set both stamps to now; this happens before the clock starts.
            if (touched && ::utimensat(AT_FDCWD, program.c_str(), nullptr, 0) != 0) {
                return false;
            }
            auto start = Clock::now();
            bool ok = false;
            net::co_spawn(
                io, reg.call(pool.get_executor(), "bench", boost::json::object{}, dir / "scratch"),
                [&](std::exception_ptr e, auto r) { ok = !e && r.has_value(); });
            // An io_context that ran out of work stays stopped, and without the restart the next
            // run would return at once with ok still false.
            io.restart();
            io.run();
            ours_us.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            if (!ok) {
                std::fprintf(stderr, "the call failed\n");
                return false;
            }
            bare_us.push_back(bare(program));
        }
        return true;
    };
    std::vector<double> ours_us, bare_us, read_us, read_bare_us;
    // The untouched pass has to come first, since the other leaves the program freshly changed.
    if (!round(false, ours_us, bare_us) || !round(true, read_us, read_bare_us)) {
        return 1;
    }
    // The pins of a program and that folder, checked against digests kept from a first read,
    // and read again in full.
    LocalTool pinned{.program = caps / "bench/run", .pin = {dir / "lib"}};
    pin::Digests digests;
    if (!pin::hash(pinned, digests)) {
        return 1;
    }
    std::vector<double> kept_us, full_us;
    for (int i = 0; i < 20; ++i) {
        auto start = Clock::now();
        auto kept = pin::hash(pinned, digests);
        auto middle = Clock::now();
        auto full = pin::hash(pinned);
        kept_us.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
        full_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - middle).count());
        // Both ways must give the same hash, or the faster figure would mean nothing.
        if (!kept || !full || *kept != *full) {
            std::fprintf(stderr, "the kept digests differ from the files\n");
            return 1;
        }
    }
    std::printf(
        "pins of the program and a folder of %d files of %zu KiB: %.0f us with the digests kept, "
        "%.0f us read again\n",
        folder_files, folder_file_bytes / 1024, median(kept_us), median(full_us));
    // With an error code, a failed removal does not throw and the figures still get printed.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    auto a = median(ours_us);
    auto b = median(bare_us);
    std::printf(
        "local tool call of a pinned /bin/true copy: ours %.1f us, bare posix_spawn + three pipes "
        "+ waitpid %.1f us, ratio %.2f (goal 1.30 at most)\n",
        a, b, a / b);
    auto r = median(read_us);
    auto rb = median(read_bare_us);
    std::printf(
        "the same, its program's times moved before each call so that it is read again: ours "
        "%.1f us, bare %.1f us, ratio %.2f\n",
        r, rb, r / rb);
    // Only the untouched pass is judged: medians of 1250 and 1000 us give 1.25, which is within
    // the goal.
    norvo_bench::table_row("local tool call of a pinned program, median",
                           norvo_bench::figure("%.0f us", a),
                           norvo_bench::figure("%.0f us bare posix_spawn with three pipes", b),
                           a / b, "within 1.3x", a / b <= 1.3);
    return 0;
}
