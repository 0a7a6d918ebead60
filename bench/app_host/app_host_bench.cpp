// The app's local API host beside the bare road, in one run:
// - `config.get` from the posted page text to the reply script, through the intake, a worker,
//   the dispatch and the shared control client, against the machine's control service,
//   beside a direct `config.get` frame on another connection to the same socket, one of each in
//   turn: medians and their ratio (goal: within 2x);
// - 100 MB of `cat` through a dock session (PTY, reader, base64 events) beside `cat` on a bare
//   PTY: MB/s of each.
// NORVO_BENCH_MB changes the volume of the dock run.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pty.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "../support/table_row.hpp"
#include "app/host/dispatch.hpp"
#include "app/host/dock.hpp"
#include "app/host/intake.hpp"
#include "app/host/tests/support/fake_system.hpp"
#include "link/cancel_token.hpp"
#include "machine/control_client/client.hpp"
#include "support/control_service.hpp"

namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
namespace la = norvo_local_api;
using namespace norvo_machine;
using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 3000;
std::size_t const DOCK_BYTES =
    (std::getenv("NORVO_BENCH_MB") ? std::strtoul(std::getenv("NORVO_BENCH_MB"), nullptr, 10)
                                   : 100) *
    1'000'000;

// The window side: hands each reply script to the waiting poster.
class WaitingProxy final : public norvo_app_host::Proxy {
public:
    void post(norvo_app_host::Ev ev) override {
        if (auto* s = std::get_if<norvo_app_host::ev::Script>(&ev)) {
            std::lock_guard lock(mutex_);
            last_ = std::move(s->text);
            changed_.notify_all();
        }
    }

    std::string wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return last_.has_value(); });
        auto out = std::move(*last_);
        last_.reset();
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> last_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Every agent is "installed" at the one script the bench wrote.
class OneAgent final : public norvo_app_host::InstalledAgents {
public:
    explicit OneAgent(std::string path) : path_(std::move(path)) {}

    Look look(norvo_agent_catalog::Preset const&, bool) override {
        return norvo_agent_catalog::installed::Installed{.path = path_, .real = path_};
    }

private:
    std::string path_;
};

// `cat` of `file` through one dock session; gives the seconds to its exit and the bytes seen.
std::pair<double, std::size_t> through_dock(fs::path const& dir, fs::path const& file) {
    auto const shell = dir / "shell";
    // The login shell: drops -l -i -c and runs the command line with sh.
    std::ofstream(shell) << "#!/bin/sh\nshift 3\nexec /bin/sh -c \"$1\"\n";
    auto const agent = dir / "agent";
    std::ofstream(agent) << "#!/bin/sh\nexec /bin/cat '" << file.string() << "'\n";
    for (auto const& p : {shell, agent}) {
        fs::permissions(p, fs::perms::owner_all);
    }
    fs::create_directories(dir / "home");
    norvo_app_host::testing::FakeRunner runner;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t bytes = 0;
    bool exited = false;
    std::shared_ptr<norvo_app_host::Dock> dock;
    norvo_app_host::DockSettings settings{.log = dir / "dock.log",
                                          .home = dir / "home",
                                          .shell = shell.string(),
                                          .environment = {"PATH=/usr/bin:/bin"}};
    dock = norvo_app_host::Dock::create(
        settings,
        [&](la::DockEvent const& e, std::size_t n) {
            std::uint32_t id = 0;
            {
                std::lock_guard lock(mutex);
                if (auto const* d = std::get_if<la::DockData>(&e)) {
                    id = d->id;
                    bytes += n;
                } else {
                    exited = true;
                    changed.notify_all();
                }
            }
            if (n != 0) {
                dock->returned(id, n);
            }
        },
        std::make_shared<OneAgent>(agent.string()), [](fs::path const&) { return true; }, runner);
    auto t0 = Clock::now();
    auto opened = dock->open(la::DockOpenParams{"opencode", 200, 50, std::nullopt});
    if (!opened) {
        std::fprintf(stderr, "dock.open: %s\n", opened.error().message.c_str());
        return {0, 0};
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return exited; });
    return {seconds_since(t0), bytes};
}

// The same `cat` on a bare PTY, read to its end.
std::pair<double, std::size_t> bare_pty(fs::path const& file) {
    int master = -1;
    winsize ws{};
    ws.ws_row = 50;
    ws.ws_col = 200;
    auto t0 = Clock::now();
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        ::execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::vector<char> buffer(65536);
    std::size_t bytes = 0;
    for (;;) {
        auto n = ::read(master, buffer.data(), buffer.size());
        if (n <= 0) {
            break;
        }
        bytes += static_cast<std::size_t>(n);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    return {seconds_since(t0), bytes};
}

}  // namespace

int main() {
    char pattern[] = "/tmp/norvo-app-bench-XXXXXX";
    fs::path const dir = ::mkdtemp(pattern);
    net::io_context io;
    auto work = net::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] { io.run(); });
    }
    norvo_bench::ControlService service(io, dir);
    if (!service.serving()) {
        return 1;
    }
    auto const socket = dir / "control.sock";

    // Through the host: the posted text, a worker, the dispatch, the bridge and the reply.
    norvo_app_host::testing::FakeSystem system(socket.string());
    norvo_app_host::testing::EmptyDock dock;
    auto proxy = std::make_shared<WaitingProxy>();
    std::ostringstream log;
    norvo_app_host::ipc::Intake intake(
        proxy,
        [&](la::Call call) { return norvo_app_host::ipc::dispatch(system, dock, std::move(call)); },
        log);
    // Direct: the same request as one frame on a connection of its own, taken in turn with the
    // host's calls so that both see the same moments of a shared machine.
    auto client = control_client::Client::connect(socket, "bench");
    if (!client) {
        std::fprintf(stderr, "connect: %s\n", client.error().message().c_str());
        return 1;
    }
    std::vector<double> host_us;
    std::vector<double> direct_us;
    std::string reply;
    for (int i = 0; i < ROUNDS; ++i) {
        auto const text =
            R"({"kind":"rpc","method":"config.get","id":)" + std::to_string(i + 1) + "}";
        auto t0 = Clock::now();
        intake.handle(text);
        reply = proxy->wait();
        host_us.push_back(seconds_since(t0) * 1e6);

        auto t1 = Clock::now();
        auto id = client->send("config.get", boost::json::object{});
        auto frame = client->read_raw();
        direct_us.push_back(seconds_since(t1) * 1e6);
        if (!id || !frame || !*frame) {
            std::fprintf(stderr, "config.get direct failed\n");
            return 1;
        }
    }
    if (reply.find(R"("ok")") == std::string::npos) {
        std::fprintf(stderr, "config.get through the host: %s\n", reply.c_str());
        return 1;
    }
    double const host = median(host_us);
    double const direct = median(direct_us);
    std::printf(
        "config.get, posted text to reply script (median of %d): %.1f us; direct frame: %.1f "
        "us; ratio %.2fx (goal: within 2x)\n",
        ROUNDS, host, direct, host / direct);
    norvo_bench::table_row("app config.get through the page's script",
                           norvo_bench::figure("%.1f us", host),
                           norvo_bench::figure("%.1f us direct frame", direct), host / direct,
                           "within 2x", host / direct <= 2.0);

    service.stop();
    work.reset();
    for (auto& t : threads) {
        t.join();
    }

    // The dock beside a bare PTY.
    auto const file = dir / "payload";
    {
        std::ofstream out(file, std::ios::binary);
        std::string line(99, 'x');
        line += '\n';
        for (std::size_t written = 0; written < DOCK_BYTES; written += line.size()) {
            out << line;
        }
    }
    auto const [dock_s, dock_bytes] = through_dock(dir, file);
    auto const [bare_s, bare_bytes] = bare_pty(file);
    double const mb = static_cast<double>(DOCK_BYTES) / 1e6;
    std::printf(
        "%.0f MB of cat: dock %.1f MB/s (%zu bytes seen); bare PTY %.1f MB/s (%zu bytes); ratio "
        "%.2fx\n",
        mb, mb / dock_s, dock_bytes, mb / bare_s, bare_bytes, dock_s / bare_s);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
