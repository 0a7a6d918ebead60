// The HTTP gate of a `norvo run` child behind a link server on loopback, each figure beside the
// same request sent straight to the local server in the same run:
// - 1 KiB GETs, a new connection each: p50 and p99 through the gate and direct (goal: p50
//   within 3x), and how many follow one another in a second (a stream is done once it is
//   finished; goal 2,000), with the p50 from the offer to each step the server sees
//   (acceptance, head, FIN, reset);
// - 256 MiB down (a GET) and up (a `length` body): MB/s through the gate and direct (goal: half
//   of one link stream's MB/s, which bench/link measures).
// NORVO_BENCH_MIB changes the volume, NORVO_BENCH_GETS the number of GETs; NORVO_BENCH_PROGRAM
// runs another `norvo` (an older build, or a wrapper that measures it) in place of this build's.
// NORVO_BENCH_ONLY=gets|down|up runs that part alone and prints no table row: for profiling the
// service through one of them.
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "../support/table_row.hpp"
#include "machine/link/tests/support/fake_link_server.hpp"
#include "support/gate_stream.hpp"
#include "support/link_peer.hpp"
#include "support/quiet_child.hpp"
#include "wire/envelope.hpp"
#include "wire/frame.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using norvo_machine::link::testing::FakeLinkServer;
using norvo_machine::link::testing::Peer;

std::size_t env_or(char const* name, std::size_t fallback) {
    char const* text = std::getenv(name);
    return text != nullptr ? std::strtoul(text, nullptr, 10) : fallback;
}

std::size_t const TOTAL = env_or("NORVO_BENCH_MIB", 256) << 20;
std::size_t const GETS = env_or("NORVO_BENCH_GETS", 2000);
std::string const ONLY =
    std::getenv("NORVO_BENCH_ONLY") != nullptr ? std::getenv("NORVO_BENCH_ONLY") : "";

// Whether this run measures `part` (gets, down or up).
bool runs(std::string_view part) { return ONLY.empty() || ONLY == part; }

using norvo_bench::GATE_CHUNK;
using norvo_bench::GATE_SMALL;
using norvo_bench::next_of;
constexpr std::uint64_t EPOCH = 1;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Direct: one request on a new connection, read to the end; gives the response's bytes.
std::size_t direct(net::io_context& io, std::uint16_t port, std::string const& head,
                   std::size_t upload) {
    tcp::socket socket(io);
    socket.connect({net::ip::address_v4::loopback(), port});
    socket.set_option(tcp::no_delay(true));
    net::write(socket, net::buffer(head));
    std::vector<char> block(GATE_CHUNK, 'u');
    for (std::size_t sent = 0; sent < upload; sent += block.size()) {
        net::write(socket, net::buffer(block.data(), std::min(block.size(), upload - sent)));
    }
    std::size_t got = 0;
    boost::system::error_code ec;
    while (!ec) {
        got += socket.read_some(net::buffer(block), ec);
    }
    return got;
}

std::string direct_head(std::string_view method, std::string_view target, std::uint16_t port,
                        std::size_t upload) {
    auto head = fmt::format("{} {} HTTP/1.1\r\nhost: 127.0.0.1:{}\r\n", method, target, port);
    if (upload > 0) {
        head += fmt::format("content-length: {}\r\n", upload);
    }
    return head + "\r\n";
}

pid_t spawn(std::vector<std::string> args, fs::path const& home) {
    return norvo_bench::spawn_quiet(std::move(args), home);
}

struct Figures {
    std::vector<double> gate_us;
    // The steps of each gate GET, from its offer: acceptance, answer head, reset.
    std::vector<double> accept_us;
    std::vector<double> head_us;
    std::vector<double> reset_us;
    std::vector<double> direct_us;
    double gate_gets = 0;  // seconds for all GETs one after another, the stream's settle included
    double direct_gets = 0;
    double gate_down = 0;
    double direct_down = 0;
    double gate_up = 0;
    double direct_up = 0;
    bool complete = false;
};

net::awaitable<void> through_gate(net::io_context& io, fs::path const& base, std::uint16_t port,
                                  Figures& out) {
    auto const home = base / "home";
    auto const config = base / "cfg";
    fs::create_directories(home);
    norvo_bench::expose_web(config, port);
    FakeLinkServer server(io);
    server.send_at_once();
    // Whole messages, as the link stream of bench/link is measured.
    server.answer_with({.whole_messages = true});
    auto const url = fmt::format("ws://127.0.0.1:{}/ws/machine", server.port());
    char const* program = std::getenv("NORVO_BENCH_PROGRAM");
    pid_t pid = spawn({program != nullptr ? program : NORVO_PROGRAM, "--config-dir",
                       config.string(), "run", "--isolated", "--server", url},
                      home);
    auto peer = co_await server.accept();
    bool up = peer && co_await next_of(*peer, "Hello");
    if (up) {
        norvo_wire::Envelope w{
            .epoch = EPOCH,
            .body = norvo_wire::Welcome{.server = url, .features = {"link_streams_v1"}}};
        up = co_await peer->send(*w.to_json()) && co_await next_of(*peer, "Inventory");
    }
    std::uint64_t stream = 2;
    if (up && runs("gets")) {
        auto const t0 = Clock::now();
        for (std::size_t i = 0; i < GETS && up; ++i) {
            norvo_bench::GateExchange x{.stream = stream++, .method = "GET", .target = "/small"};
            co_await norvo_bench::gate_exchange(*peer, x, EPOCH);
            // Counted only once the whole answer arrived: its 200, all its bytes, the FIN and
            // the finished stream.
            up = x.ok && x.status == 200 && x.body == GATE_SMALL;
            out.gate_us.push_back(x.seconds * 1e6);
            out.accept_us.push_back(x.accept_seconds * 1e6);
            out.head_us.push_back(x.head_seconds * 1e6);
            out.reset_us.push_back(x.reset_seconds * 1e6);
        }
        out.gate_gets = seconds_since(t0);
    }
    if (up && runs("down")) {
        norvo_bench::GateExchange down{.stream = stream++, .method = "GET", .target = "/big"};
        co_await norvo_bench::gate_exchange(*peer, down, EPOCH);
        up = down.ok && down.body == TOTAL;
        out.gate_down = down.seconds;
    }
    if (up && runs("up")) {
        norvo_bench::GateExchange upload{
            .stream = stream++, .method = "POST", .target = "/sink", .upload = TOTAL};
        co_await norvo_bench::gate_exchange(*peer, upload, EPOCH);
        up = upload.ok && upload.body == 2;
        out.gate_up = upload.seconds;
    }
    out.complete = up;
    ::kill(pid, SIGTERM);
    if (peer) {
        while (co_await peer->read()) {
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    std::string pattern = "/tmp/norvo-gate-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return 1;
    }
    fs::path const base = pattern;

    // The local server runs on threads of its own, for the gate and the direct client alike.
    net::io_context local;
    auto work = net::make_work_guard(local);
    tcp::acceptor acceptor(local, {net::ip::address_v4::loopback(), 0});
    auto const port = acceptor.local_endpoint().port();
    net::co_spawn(local, norvo_bench::gate_serve(acceptor, TOTAL), net::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] { local.run(); });
    }

    Figures figures;
    {
        net::io_context io;
        auto done = net::co_spawn(io, through_gate(io, base, port, figures), net::use_future);
        io.run();
        done.get();
    }
    {
        net::io_context client;
        auto const small = direct_head("GET", "/small", port, 0);
        auto t0 = Clock::now();
        for (std::size_t i = 0; i < (runs("gets") ? GETS : 0); ++i) {
            auto t1 = Clock::now();
            // The head and the 1 KiB body, read to the server's close.
            if (direct(client, port, small, 0) <= GATE_SMALL) {
                std::fprintf(stderr, "a direct GET came short\n");
                return 1;
            }
            figures.direct_us.push_back(seconds_since(t1) * 1e6);
        }
        figures.direct_gets = seconds_since(t0);
        if (runs("down")) {
            t0 = Clock::now();
            (void)direct(client, port, direct_head("GET", "/big", port, 0), 0);
            figures.direct_down = seconds_since(t0);
        }
        if (runs("up")) {
            t0 = Clock::now();
            (void)direct(client, port, direct_head("POST", "/sink", port, TOTAL), TOTAL);
            figures.direct_up = seconds_since(t0);
        }
    }
    work.reset();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    local.stop();
    for (auto& t : threads) {
        t.join();
    }
    std::error_code kept;
    fs::remove_all(base, kept);
    if (!figures.complete) {
        std::fprintf(stderr, "the gate run did not complete\n");
        return 1;
    }

    double const mib = static_cast<double>(TOTAL) / (1 << 20);
    if (ONLY == "down" || ONLY == "up") {
        auto const g = ONLY == "down" ? figures.gate_down : figures.gate_up;
        auto const d = ONLY == "down" ? figures.direct_down : figures.direct_up;
        std::printf("%.0f MiB %s: gate %.1f MB/s; direct %.1f MB/s\n", mib, ONLY.c_str(), mib / g,
                    mib / d);
        return 0;
    }
    auto const gate50 = percentile(figures.gate_us, 0.50);
    auto const gate99 = percentile(figures.gate_us, 0.99);
    auto const direct50 = percentile(figures.direct_us, 0.50);
    auto const direct99 = percentile(figures.direct_us, 0.99);
    std::printf(
        "1 KiB GET, new connection each (%zu): gate p50 %.0f us, p99 %.0f us; direct "
        "p50 %.0f us, p99 %.0f us; ratio %.2fx, %.2fx (goal: p50 within 3x)\n",
        figures.gate_us.size(), gate50, gate99, direct50, direct99, gate50 / direct50,
        gate99 / direct99);
    // Where a gate GET's time goes, seen from the server's side of the link.
    std::printf(
        "1 KiB GET through the gate, p50 from the offer: stream_accept %.0f us, gate_head %.0f "
        "us, FIN %.0f us, finishing reset %.0f us\n",
        percentile(figures.accept_us, 0.50), percentile(figures.head_us, 0.50), gate50,
        percentile(figures.reset_us, 0.50));
    std::printf("1 KiB GETs one after another: gate %.0f/s; direct %.0f/s (goal: 2,000/s)\n",
                static_cast<double>(figures.gate_us.size()) / figures.gate_gets,
                static_cast<double>(figures.direct_us.size()) / figures.direct_gets);
    if (!ONLY.empty()) {
        return 0;
    }
    {
        auto const gate_rate = static_cast<double>(figures.gate_us.size()) / figures.gate_gets;
        auto const direct_rate =
            static_cast<double>(figures.direct_us.size()) / figures.direct_gets;
        char o[48], p[48];
        std::snprintf(o, sizeof o, "%.0f us", gate50);
        std::snprintf(p, sizeof p, "%.0f us direct", direct50);
        norvo_bench::table_row("gate 1 KiB GET, new connection, p50", o, p, gate50 / direct50,
                               "within 3x", gate50 <= 3 * direct50);
        std::snprintf(o, sizeof o, "%.0f/s", gate_rate);
        std::snprintf(p, sizeof p, "%.0f/s direct", direct_rate);
        norvo_bench::table_row("gate 1 KiB GETs one after another", o, p, direct_rate / gate_rate,
                               "at least 2,000/s", gate_rate >= 2000);
        // The goal is half of one link stream's throughput, which bench/link measures;
        // bench/run.sh passes its figure of the same run in NORVO_LINK_STREAM_MBS. The peer
        // shown is the direct transfer.
        char const* stream_env = std::getenv("NORVO_LINK_STREAM_MBS");
        double const stream = stream_env != nullptr ? std::atof(stream_env) : 0;
        for (auto [name, g, d] : {std::tuple{"down", figures.gate_down, figures.direct_down},
                                  std::tuple{"up", figures.gate_up, figures.direct_up}}) {
            char m[64];
            std::snprintf(m, sizeof m, "gate %.0f MiB %s", mib, name);
            std::snprintf(o, sizeof o, "%.1f MB/s", mib / g);
            std::snprintf(p, sizeof p, "%.1f MB/s direct", mib / d);
            char goal[64] = "at least half of one link stream";
            std::optional<bool> met;
            if (stream > 0) {
                std::snprintf(goal, sizeof goal, "at least %.1f MB/s (half of one link stream)",
                              stream / 2);
                met = mib / g >= stream / 2;
            }
            norvo_bench::table_row(m, o, p, g / d, goal, met);
        }
    }
    std::printf("%.0f MiB down: gate %.1f MB/s; direct %.1f MB/s; ratio %.2fx\n", mib,
                mib / figures.gate_down, mib / figures.direct_down,
                figures.gate_down / figures.direct_down);
    std::printf("%.0f MiB up:   gate %.1f MB/s; direct %.1f MB/s; ratio %.2fx\n", mib,
                mib / figures.gate_up, mib / figures.direct_up,
                figures.gate_up / figures.direct_up);
    return 0;
}
