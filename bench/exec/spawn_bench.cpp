// Spawning and waiting for /bin/true through the process layer (its own group, the base
// environment, a pidfd watched on Asio) beside a bare posix_spawn and waitpid, in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../support/table_row.hpp"
#include "exec/spawn.hpp"

extern char** environ;

namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int per_turn = 100;
constexpr int turns = 7;

double ours(net::io_context& io) {
    auto start = Clock::now();
    for (int i = 0; i < per_turn; ++i) {
        auto started =
            norvo_exec::spawn_tree(io.get_executor(), norvo_exec::SpawnSpec::make("/bin/true"));
        if (!started) {
            std::fprintf(stderr, "spawn failed: %s\n", started.error().message().c_str());
            std::exit(1);
        }
        net::co_spawn(
            io, [&]() -> net::awaitable<void> { (void)co_await started->first.wait(); },
            net::detached);
        io.restart();
        io.run();
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / per_turn;
}

double bare() {
    auto start = Clock::now();
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    for (int i = 0; i < per_turn; ++i) {
        pid_t pid;
        if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
            std::exit(1);
        }
        int status;
        waitpid(pid, &status, 0);
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / per_turn;
}

}  // namespace

int main() {
    net::io_context io;
    double best_ours = 1e18;
    double best_bare = 1e18;
    // Turns expose both to the same load on a shared machine; the best of each is compared.
    for (int t = 0; t < turns; ++t) {
        best_ours = std::min(best_ours, ours(io));
        best_bare = std::min(best_bare, bare());
    }
    std::printf(
        "spawn and wait /bin/true: ours %.1f us, bare posix_spawn + waitpid %.1f us, "
        "ratio %.2f\n",
        best_ours, best_bare, best_ours / best_bare);
    norvo_bench::table_row("spawn and wait of /bin/true (informational)",
                           norvo_bench::figure("%.0f us", best_ours),
                           norvo_bench::figure("%.0f us bare posix_spawn + waitpid", best_bare),
                           best_ours / best_bare, "-", std::nullopt);
    return 0;
}
