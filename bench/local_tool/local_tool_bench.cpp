// A call of an approved local tool through the registry (pins hashed again, approval checked,
// arguments file written, its own process group, three pipes) beside a bare posix_spawn with
// three pipes and waitpid, in the same run. The program is a copy of /bin/true.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>

#include "../support/table_row.hpp"
#include "local-tool/pin.hpp"
#include "local-tool/registry.hpp"

extern char** environ;

namespace {

namespace net = boost::asio;
using namespace norvo_local_tool;
using Clock = std::chrono::steady_clock;

constexpr int calls = 200;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void drain(int fd) {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

double bare(std::string const& program) {
    int in[2], out[2], err[2];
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
    char pattern[] = "/tmp/norvo-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return 1;
    }
    std::filesystem::path const dir = pattern;
    auto caps = dir / "capabilities";
    std::filesystem::create_directories(caps / "bench");
    std::filesystem::create_directories(dir / "scratch");
    std::filesystem::copy_file("/bin/true", caps / "bench/run");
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

    std::vector<double> ours_us, bare_us;
    auto program = (caps / "bench/run").string();
    for (int i = 0; i < calls; ++i) {
        auto start = Clock::now();
        bool ok = false;
        net::co_spawn(
            io, reg.call(pool.get_executor(), "bench", boost::json::object{}, dir / "scratch"),
            [&](std::exception_ptr e, auto r) { ok = !e && r.has_value(); });
        io.restart();
        io.run();
        ours_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!ok) {
            std::fprintf(stderr, "the call failed\n");
            return 1;
        }
        bare_us.push_back(bare(program));
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    auto a = median(ours_us);
    auto b = median(bare_us);
    std::printf(
        "local tool call of a pinned /bin/true copy: ours %.1f us, bare posix_spawn + three pipes "
        "+ waitpid %.1f us, ratio %.2f (goal 1.30 at most)\n",
        a, b, a / b);
    norvo_bench::table_row("local tool call of a pinned program, median",
                           norvo_bench::figure("%.0f us", a),
                           norvo_bench::figure("%.0f us bare posix_spawn with three pipes", b),
                           a / b, "within 1.3x", a / b <= 1.3);
    return 0;
}
