// status.get over control.sock beside a bare Unix-socket echo of a frame of the same size, in
// one run: the median round trip of each and their ratio (goal: within 2x), then the rate of
// 64 clients past the connection limit and the peak memory.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "../support/table_row.hpp"
#include "base/growing_pool.hpp"
#include "ipc/frame.hpp"
#include "link/cancel_token.hpp"
#include "machine/control_client/client.hpp"
#include "machine/service/runtime.hpp"
#include "support/control_service.hpp"

namespace {

namespace net = boost::asio;
using namespace norvo_machine;
using Clock = std::chrono::steady_clock;

double median_us(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Reads one frame and writes it back, until the peer leaves.
void echo_server(int fd) {
    norvo_ipc::FdReader in(fd);
    norvo_ipc::FdWriter out(fd);
    for (;;) {
        auto frame = norvo_ipc::read_frame(in);
        if (!frame || !*frame || !norvo_ipc::write_frame(out, (*frame)->json)) {
            return;
        }
    }
}

}  // namespace

int main() {
    char pattern[] = "/tmp/norvo-bench-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(pattern);
    // The runtime of `norvo run`: a one-thread context a core, each connection at home on one
    // of them, and the growing blocking pool.
    unsigned const cores = std::max(2u, std::thread::hardware_concurrency());
    norvo_machine::service::Runtime runtime(cores);
    norvo_base::GrowingPool blocking(std::max(4u, cores));
    norvo_bench::ControlService service(runtime.first(), dir, blocking.get_executor(),
                                        [&runtime] { return runtime.next(); });
    if (!service.serving()) {
        return 1;
    }
    std::thread serving([&runtime] { runtime.run(); });

    constexpr int rounds = 5000;
    auto client = control_client::Client::connect(dir / "control.sock", "bench");
    if (!client) {
        std::fprintf(stderr, "connect: %s\n", client.error().message().c_str());
        return 1;
    }
    std::vector<double> control_us;
    std::size_t answer_bytes = 0;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        auto id = client->send("status.get", nullptr);
        auto frame = client->read_raw();
        control_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!id || !frame || !*frame) {
            return 1;
        }
        std::string text;
        norvo_json::Writer w(text);
        w.value(**frame);
        answer_bytes = text.size();
    }

    // The same road without the blocking pool, to see what the pool's two hops cost.
    std::vector<double> state_us;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        (void)client->send("control.state", nullptr);
        (void)client->read_raw();
        state_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }

    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    std::thread echo(echo_server, pair[1]);
    norvo_ipc::FdReader in(pair[0]);
    norvo_ipc::FdWriter out(pair[0]);
    std::string same_size(answer_bytes, 'x');
    std::vector<double> echo_us;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        (void)norvo_ipc::write_frame(out, same_size);
        (void)norvo_ipc::read_frame(in);
        echo_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::shutdown(pair[0], SHUT_RDWR);
    echo.join();

    double c = median_us(control_us);
    double e = median_us(echo_us);
    std::printf(
        "status.get round trip (median of %d): %.1f us; bare echo of %zu bytes: %.1f us; "
        "ratio %.2fx (goal: within 2x)\n",
        rounds, c, answer_bytes, e, c / e);
    {
        char o[32], p[48];
        std::snprintf(o, sizeof o, "%.1f us", c);
        std::snprintf(p, sizeof p, "%.1f us bare Unix-socket echo", e);
        norvo_bench::table_row("control status.get round trip", o, p, c / e, "within 2x",
                               c <= 2 * e);
    }
    std::printf("control.state round trip (no blocking pool): %.1f us\n", median_us(state_us));

    // Load: 64 clients, each retrying while the service is busy.
    constexpr int clients = 64;
    constexpr int per_client = 1000;
    std::atomic<int> done{0};
    auto t0 = Clock::now();
    std::vector<std::thread> load;
    for (int t = 0; t < clients; ++t) {
        load.emplace_back([&] {
            std::optional<control_client::Client> c;
            while (!c) {
                auto r = control_client::Client::connect(dir / "control.sock", "load");
                if (r) {
                    c.emplace(std::move(*r));
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds{1});
                }
            }
            for (int i = 0; i < per_client; ++i) {
                if (c->call("status.get", nullptr)) {
                    ++done;
                }
            }
        });
    }
    for (auto& t : load) {
        t.join();
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf(
        "load: %d status.get answers from %d clients in %.2f s (%.0f/s); peak memory %ld "
        "KiB\n",
        done.load(), clients, secs, done.load() / secs, usage.ru_maxrss);

    service.stop();
    runtime.stop();
    serving.join();
    std::filesystem::remove_all(dir);
    return 0;
}
