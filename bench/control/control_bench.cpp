// status.get over control.sock beside a bare Unix-socket echo of a frame of the same size, in
// one run and taking turns: the median round trip of each, their ratio (goal: within 2x) and the
// CPU time and context switches of the whole process per call. status.get is measured twice: on
// a machine whose readings need no waiting (answered on the connection's thread), and with
// probes that wait (on the growing blocking pool, and on a fixed Asio pool), with control.state
// beside them and the floor of the road whose probes wait: the bare echo with its server on a
// connection's home, handing each frame to the growing pool and back before it answers; then the
// rate of 64 clients past the connection limit, with probes that wait, on the growing blocking pool
// beside the same load on a fixed Asio pool of as many threads, three loads of each in turn, and
// the peak memory. The client of each road writes its request and reads the answer's frame as
// the echo's client does, through the control client's own stream, which waits for the answer
// in a poll for input where the bare echo's client waits in its read; the control client's own
// parse of the answer is a road of its own beside them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "../support/table_row.hpp"
#include "base/growing_pool.hpp"
#include "ipc/frame.hpp"
#include "machine/control/blocking.hpp"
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

// The process's CPU time and context switches (both kinds) so far.
struct Usage {
    double cpu_us = 0;
    double switches = 0;

    static Usage now() {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        auto us = [](timeval t) { return t.tv_sec * 1e6 + t.tv_usec; };
        return {us(u.ru_utime) + us(u.ru_stime),
                static_cast<double>(u.ru_nvcsw) + static_cast<double>(u.ru_nivcsw)};
    }
};

// One road measured: the round trips and the process's cost per call, gathered in turns.
struct Road {
    std::vector<double> us;
    double cpu_us = 0;
    double switches = 0;

    double median() const { return median_us(us); }

    double cpu_per_call() const { return cpu_us / static_cast<double>(us.size()); }

    double switches_per_call() const { return switches / static_cast<double>(us.size()); }
};

// `rounds` more round trips of `call` on `road`.
template <class Call>
void measure(Road& road, int rounds, Call call) {
    auto before = Usage::now();
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        if (!call()) {
            std::fprintf(stderr, "a call failed\n");
            std::exit(1);
        }
        road.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    auto after = Usage::now();
    road.cpu_us += after.cpu_us - before.cpu_us;
    road.switches += after.switches - before.switches;
}

void print_road(char const* name, Road const& r) {
    std::printf("%-36s median %7.1f us, CPU %6.1f us and %5.2f context switches a call\n", name,
                r.median(), r.cpu_per_call(), r.switches_per_call());
}

// Whether `frame` is the `ok` answer to request `id`, as the server writes one: its id first.
bool answers(norvo_ipc::RawFrame const& frame, std::uint64_t id) {
    std::string const head = "{\"id\":" + std::to_string(id) + ",\"ok\":";
    return frame.json.starts_with(head) && frame.json.ends_with('}');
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

// The same echo served on a connection's home as the control socket serves a status.get whose
// probes wait: each frame goes to `pool` and back before it is written again, so that the
// socket's round trip and the two hand-offs are all there is to it.
net::awaitable<void> pooled_echo(net::local::stream_protocol::socket socket,
                                 net::any_io_executor pool) {
    auto tok = net::as_tuple(net::use_awaitable);
    std::vector<unsigned char> frame;
    std::size_t have = 0;
    for (;;) {
        // As much as has arrived, until one whole frame is in.
        auto whole = [&] {
            return have >= 4 &&
                   have >= 4 + ((std::size_t{frame[0]} << 24) | (std::size_t{frame[1]} << 16) |
                                (std::size_t{frame[2]} << 8) | frame[3]);
        };
        while (!whole()) {
            frame.resize(std::max<std::size_t>(have + 4096, 2 * have));
            auto [ec, n] = co_await socket.async_read_some(
                net::buffer(frame.data() + have, frame.size() - have), tok);
            if (ec) {
                co_return;
            }
            have += n;
        }
        auto nothing = [] { return 0; };
        if (!co_await norvo_machine::control::blocking(pool, std::move(nothing))) {
            co_return;
        }
        auto [ec, n] = co_await net::async_write(socket, net::buffer(frame.data(), have), tok);
        if (ec) {
            co_return;
        }
        have = 0;
    }
}

// 64 clients, each retrying while the service is busy, `per_client` status.get calls each: the
// answers, the wall time and the process's CPU time, added up over the loads of a road.
struct Load {
    int calls = 0;
    double seconds = 0;
    double cpu_us = 0;

    double rate() const { return seconds > 0 ? calls / seconds : 0; }

    double cpu_per_call() const { return cpu_us / std::max(1, calls); }

    void add(Load const& o) {
        calls += o.calls;
        seconds += o.seconds;
        cpu_us += o.cpu_us;
    }
};

Load load(std::filesystem::path const& socket, int per_client) {
    constexpr int clients = 64;
    std::atomic<int> done{0};
    auto before = Usage::now();
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&] {
            std::optional<control_client::Client> c;
            while (!c) {
                auto r = control_client::Client::connect(socket, "load");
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
    for (auto& t : threads) {
        t.join();
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    auto after = Usage::now();
    return {done.load(), secs, after.cpu_us - before.cpu_us};
}

// `n` trips of a job that does nothing from a connection's home to `pool` and back, as a
// status.get with probes makes one: the round trip of each.
net::awaitable<std::vector<double>> hand_offs(net::any_io_executor pool, int n) {
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        // Named before the await: GCC 12 destroys a closure temporary in it twice.
        auto nothing = [] { return 0; };
        auto done = co_await norvo_machine::control::blocking(pool, std::move(nothing));
        if (!done) {
            std::fprintf(stderr, "a hand-off failed\n");
            std::exit(1);
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    co_return us;
}

// `rounds` more hand-offs to `pool` and back from `home`, measured as a road.
void measure_hand_offs(Road& road, int rounds, net::any_io_executor home,
                       net::any_io_executor pool) {
    auto before = Usage::now();
    auto us = net::co_spawn(home, hand_offs(std::move(pool), rounds), net::use_future).get();
    auto after = Usage::now();
    road.us.insert(road.us.end(), us.begin(), us.end());
    road.cpu_us += after.cpu_us - before.cpu_us;
    road.switches += after.switches - before.switches;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/norvo-bench-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(pattern);
    std::filesystem::create_directory(dir / "fixed");
    std::filesystem::create_directory(dir / "at_once");
    // The runtime of `norvo run`: a one-thread context a core, each connection at home on one
    // of them, and the growing blocking pool. A second service beside it has a fixed pool of as
    // many threads, the peer of the load.
    unsigned const cores = std::max(2u, std::thread::hardware_concurrency());
    unsigned const pool_threads = std::max(4u, cores);
    norvo_machine::service::Runtime runtime(cores);
    norvo_base::GrowingPool blocking(pool_threads);
    net::thread_pool fixed(pool_threads);
    norvo_bench::ControlService service(runtime.first(), dir, blocking.get_executor(),
                                        [&runtime] { return runtime.next(); });
    norvo_bench::ControlService fixed_service(runtime.first(), dir / "fixed", fixed.get_executor(),
                                              [&runtime] { return runtime.next(); });
    norvo_bench::ControlService at_once_service(
        runtime.first(), dir / "at_once", blocking.get_executor(),
        [&runtime] { return runtime.next(); }, true);
    if (!service.serving() || !fixed_service.serving() || !at_once_service.serving()) {
        return 1;
    }
    std::thread serving([&runtime] { runtime.run(); });

    // NORVO_BENCH_ROUNDS: the round trips of each road (5000 unless set).
    char const* wanted_rounds = std::getenv("NORVO_BENCH_ROUNDS");
    int const rounds = std::max(1, wanted_rounds ? std::atoi(wanted_rounds) : 5000);
    auto client = control_client::Client::connect(dir / "control.sock", "bench");
    if (!client) {
        std::fprintf(stderr, "connect: %s\n", client.error().message().c_str());
        return 1;
    }
    std::size_t answer_bytes = 0;
    if (auto first = client->call("status.get", nullptr); first) {
        std::string text;
        norvo_json::Writer w(text);
        w.value(boost::json::value(boost::json::object{{"id", 1}, {"ok", *first}}));
        answer_bytes = text.size();
    } else {
        return 1;
    }
    auto fixed_client = control_client::Client::connect(dir / "fixed" / "control.sock", "bench");
    auto at_once_client =
        control_client::Client::connect(dir / "at_once" / "control.sock", "bench");
    if (!fixed_client || !at_once_client) {
        return 1;
    }
    // The client of a road does what the echo's client does: it writes a frame and reads one
    // (waiting as the control client's stream waits), here checking that the frame is the
    // answer to its request. Its own reading of the answer's
    // JSON is measured beside, as a road of its own.
    auto round_trip = [](control_client::Client& c, char const* op) {
        return [&c, op] {
            auto id = c.send(op, nullptr);
            auto frame = norvo_ipc::read_frame(c.io());
            return id && frame && *frame && answers(**frame, *id);
        };
    };
    auto parsed_trip = [](control_client::Client& c, char const* op) {
        return [&c, op] {
            auto id = c.send(op, nullptr);
            auto frame = c.read_raw();
            return id && frame && *frame;
        };
    };

    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    std::thread echo(echo_server, pair[1]);
    norvo_ipc::FdReader in(pair[0]);
    norvo_ipc::FdWriter out(pair[0]);
    std::string same_size(answer_bytes, 'x');
    auto echo_trip = [&] {
        auto sent = norvo_ipc::write_frame(out, same_size);
        auto got = norvo_ipc::read_frame(in);
        return sent && got && *got;
    };

    // The roads take turns, so that a change of the machine's load meets all of them alike.
    // control.state is the same road without the blocking pool; the fixed pool's status.get
    // shows what the growing pool's hand-off costs.
    // The hand-off alone is status.get's trip to the growing pool and back with nothing else:
    // no socket, no probe and no answer.
    // NORVO_BENCH_ROAD (at_once, at_once_parsed, pool, fixed, state, echo, hand_off or
    // pooled_echo) keeps the other roads to one round a turn, so that perf and strace see that
    // road alone; no ratio is then reported.
    char const* road = std::getenv("NORVO_BENCH_ROAD");
    auto rounds_of = [&](char const* name) {
        int const n = std::max(1, rounds / 10);
        return !road || std::string_view(road) == name ? n : 1;
    };
    int pooled_pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, pooled_pair);
    auto const hand_off_home = runtime.next();
    net::co_spawn(hand_off_home,
                  pooled_echo(net::local::stream_protocol::socket(
                                  hand_off_home, net::local::stream_protocol(), pooled_pair[1]),
                              blocking.get_executor()),
                  net::detached);
    norvo_ipc::FdReader pooled_in(pooled_pair[0]);
    norvo_ipc::FdWriter pooled_out(pooled_pair[0]);
    auto pooled_trip = [&] {
        auto sent = norvo_ipc::write_frame(pooled_out, same_size);
        auto got = norvo_ipc::read_frame(pooled_in);
        return sent && got && *got;
    };
    Road status_now, status_parsed, status, status_fixed, state, bare, hand_off, pooled;
    constexpr int turns = 10;
    for (int t = 0; t < turns; ++t) {
        measure(status_now, rounds_of("at_once"), round_trip(*at_once_client, "status.get"));
        measure(status_parsed, rounds_of("at_once_parsed"),
                parsed_trip(*at_once_client, "status.get"));
        measure(status, rounds_of("pool"), round_trip(*client, "status.get"));
        measure(status_fixed, rounds_of("fixed"), round_trip(*fixed_client, "status.get"));
        measure(state, rounds_of("state"), round_trip(*client, "control.state"));
        measure(bare, rounds_of("echo"), echo_trip);
        measure_hand_offs(hand_off, rounds_of("hand_off"), hand_off_home, blocking.get_executor());
        measure(pooled, rounds_of("pooled_echo"), pooled_trip);
    }
    ::shutdown(pair[0], SHUT_RDWR);
    echo.join();
    ::close(pooled_pair[0]);

    std::printf("status.get answer: %zu bytes; the echo sends as many\n", answer_bytes);
    print_road("status.get, nothing to wait for", status_now);
    print_road("the same, the client parsing the answer", status_parsed);
    print_road("status.get, probes on the pool", status);
    print_road("status.get, probes on a fixed pool", status_fixed);
    print_road("control.state (no blocking pool)", state);
    print_road("bare Unix-socket echo", bare);
    print_road("hand-off to the pool and back alone", hand_off);
    print_road("echo through the pool and back", pooled);
    // A road measured alone has no peer to be weighed against.
    if (!road) {
        std::printf(
            "status.get ratio %.2fx the echo with nothing to wait for, %.2fx with probes on the "
            "pool (goal: within 2x)\n",
            status_now.median() / bare.median(), status.median() / bare.median());
        auto row = [&](char const* measure, Road const& r) {
            char o[32], p[48];
            std::snprintf(o, sizeof o, "%.1f us", r.median());
            std::snprintf(p, sizeof p, "%.1f us bare Unix-socket echo", bare.median());
            norvo_bench::table_row(measure, o, p, r.median() / bare.median(), "within 2x",
                                   r.median() <= 2 * bare.median());
        };
        row("control status.get round trip, nothing to wait for", status_now);
        row("control status.get round trip, probes on the pool", status);
        char o[32], p[48];
        std::snprintf(o, sizeof o, "%.1f us", pooled.median());
        std::snprintf(p, sizeof p, "%.1f us bare Unix-socket echo", bare.median());
        norvo_bench::table_row("control, the echo through the pool and back (floor, informational)",
                               o, p, pooled.median() / bare.median(), "-", std::nullopt);
    }

    // NORVO_BENCH_CALLS: the calls of each load client (1000 unless set; 0 leaves the load out).
    char const* calls = std::getenv("NORVO_BENCH_CALLS");
    int const per_client = calls ? std::atoi(calls) : 1000;
    auto finish = [&] {
        service.stop();
        fixed_service.stop();
        at_once_service.stop();
        runtime.stop();
        serving.join();
        fixed.join();
        std::filesystem::remove_all(dir);
        return 0;
    };
    if (per_client <= 0) {
        return finish();
    }
    // The two pools take turns, three loads each, so that a change of the machine's load meets
    // both alike.
    Load growing, steady;
    constexpr int loads = 3;
    for (int i = 0; i < loads; ++i) {
        growing.add(load(dir / "control.sock", std::max(1, per_client / loads)));
        steady.add(load(dir / "fixed" / "control.sock", std::max(1, per_client / loads)));
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf(
        "load, 64 clients: %.0f status.get/s (CPU %.1f us an answer) on the growing pool of at "
        "most %u threads (%zu started), %.0f/s (CPU %.1f us) on a fixed pool of %u; ratio "
        "%.2f; peak memory %ld KiB\n",
        growing.rate(), growing.cpu_per_call(), pool_threads, blocking.threads(), steady.rate(),
        steady.cpu_per_call(), pool_threads, growing.rate() / steady.rate(), usage.ru_maxrss);
    {
        char o[32], p[48];
        std::snprintf(o, sizeof o, "%.0f/s", growing.rate());
        std::snprintf(p, sizeof p, "%.0f/s on a fixed pool", steady.rate());
        norvo_bench::table_row("control status.get, 64 clients", o, p,
                               growing.rate() / steady.rate(), "at least 0.9 of a fixed pool",
                               growing.rate() >= 0.9 * steady.rate());
    }
    return finish();
}
