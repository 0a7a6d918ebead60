// A soak of `norvo run` as a child against a link server on loopback: for NORVO_SOAK_SECONDS
// (600 unless set) the server sends mixed calls (fs_write, fs_read, fs_stat, fs_list, exec_run,
// sys_info), HTTP gate requests to a local exposure, hostile messages (a ping in three
// fragments, a message of many keys, a text frame with a 0xff byte, which ends the link) and
// drops the link now and then, so the service dials again. Each second it samples the
// service's resident memory, open descriptors and threads; it prints the first minute, the last
// minute and the maximum of each, and writes the series to NORVO_SOAK_SERIES (soak-series.tsv in
// the working folder unless set). Flat is the goal.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "machine/link/tests/support/fake_link_server.hpp"
#include "support/gate_stream.hpp"
#include "support/link_peer.hpp"
#include "support/quiet_child.hpp"
#include "wire/envelope.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using norvo_bench::next_of;
using norvo_machine::link::testing::FakeLinkServer;
using norvo_machine::link::testing::Peer;

long env_seconds(char const* name, long fallback) {
    char const* text = std::getenv(name);
    return text != nullptr && std::atol(text) > 0 ? std::atol(text) : fallback;
}

// One second's sample of the service.
struct Sample {
    double seconds = 0;
    double rss_mib = 0;
    int fds = 0;
    int threads = 0;
};

// What the server side did and saw.
struct Counts {
    long links = 0;
    long drops = 0;
    long calls = 0;
    long calls_failed = 0;
    long gates = 0;
    long gates_failed = 0;
    long fragmented_pings = 0;
    long many_keys = 0;
    long bad_utf8 = 0;
    long bad_utf8_closed = 0;  // links the machine ended with 1007 after one
    long lost = 0;             // links that ended where the server did not end them
    std::string first_failure{};
};

// Samples `pid` each second until `stop`; marks `died` and stops `io` when it is gone.
class Sampler {
public:
    Sampler(pid_t pid, net::io_context& io) : pid_(pid), io_(io) {
        thread_ = std::thread([this] { run(); });
    }

    ~Sampler() { finish(); }

    void finish() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    std::vector<Sample> series() {
        std::lock_guard lock(mutex_);
        return series_;
    }

    bool died() const { return died_; }

private:
    void run() {
        auto const t0 = Clock::now();
        for (auto next = t0; !stop_; next += std::chrono::seconds{1}) {
            std::this_thread::sleep_until(next);
            Sample s{.seconds = std::chrono::duration<double>(Clock::now() - t0).count(),
                     .rss_mib = norvo_bench::rss_mib(pid_),
                     .fds = norvo_bench::open_descriptors(pid_),
                     .threads = static_cast<int>(norvo_bench::status_of(pid_, "Threads:"))};
            if (s.fds < 0 || s.threads == 0) {
                died_ = true;
                io_.stop();
                return;
            }
            std::lock_guard lock(mutex_);
            series_.push_back(s);
        }
    }

    pid_t pid_;
    net::io_context& io_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> died_{false};
    std::mutex mutex_;
    std::vector<Sample> series_;
    std::thread thread_;
};

net::awaitable<void> pause_for(std::chrono::milliseconds d) {
    net::steady_timer t(co_await net::this_coro::executor, d);
    co_await t.async_wait(net::use_awaitable);
}

// The soak's link side: links, calls, gate requests and hostile messages until `until`.
class Soak {
public:
    Soak(FakeLinkServer& server, fs::path home, Counts& counts, Sampler& sampler)
        : server_(server), home_(std::move(home)), counts_(counts), sampler_(sampler) {}

    net::awaitable<void> run(Clock::time_point until, pid_t pid) {
        auto const url = server_.url("127.0.0.1");
        while (Clock::now() < until) {
            auto peer = co_await server_.accept();
            if (!peer) {
                continue;
            }
            ++epoch_;
            // Named before the await: GCC 12 mistakes a braced list in a co_await.
            std::vector<std::string> features{"link_streams_v1"};
            bool welcomed = co_await norvo_bench::welcome(*peer, url, epoch_, std::move(features));
            if (welcomed) {
                welcomed = (co_await next_of(*peer, "Inventory")).has_value();
            }
            if (!welcomed) {
                ++counts_.lost;
                continue;
            }
            ++counts_.links;
            // A link lasts 20 to 40 s, then the server drops it or a hostile frame ends it.
            auto const link_end =
                std::min(until, Clock::now() + std::chrono::seconds{20 + (epoch_ * 7) % 21});
            bool up = true;
            while (up && Clock::now() < link_end) {
                up = co_await round(*peer);
                ++rounds_;
                if (up) {
                    co_await pause_for(std::chrono::milliseconds{100});
                }
            }
            if (!up && !ended_by_frame_) {
                ++counts_.lost;
            }
            ended_by_frame_ = false;
            std::fprintf(stderr, "link %llu ended after %ld rounds in all: %s\n",
                         static_cast<unsigned long long>(epoch_), rounds_,
                         !up                    ? "ended by the machine"
                         : Clock::now() < until ? "dropped by the server"
                                                : "the soak's end");
            if (up && Clock::now() < until) {
                peer->drop();
                ++counts_.drops;
            } else if (up) {
                sampler_.finish();
                co_await norvo_bench::stop_link(pid, *peer);
                co_return;
            }
        }
        sampler_.finish();
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

private:
    void failed(std::string what) {
        if (counts_.first_failure.empty()) {
            counts_.first_failure = std::move(what);
        }
    }

    // One call; false when the link ended.
    net::awaitable<bool> call(Peer& peer, std::string const& tool, std::string const& grant,
                              std::string const& payload) {
        auto const id = next_id_++;
        auto text = norvo_bench::call_text(epoch_, id, tool, grant, payload);
        bool const sent = co_await peer.send(std::move(text));
        if (!sent) {
            co_return false;
        }
        auto answer = co_await next_of(peer, "CallResult");
        if (!answer) {
            co_return false;
        }
        ++counts_.calls;
        auto const& result = std::get<norvo_wire::CallResult>(answer->body);
        if (answer->id != id || result.outcome.value_or("ok") != "ok") {
            ++counts_.calls_failed;
            failed(fmt::format("{}: {}", tool, result.payload.substr(0, 300)));
        }
        co_return true;
    }

    // One round of mixed calls, a gate request, and every so often a hostile message.
    net::awaitable<bool> round(Peer& peer) {
        auto const file = (home_ / fmt::format("soak-{}.txt", rounds_ % 8)).string();
        auto const content =
            std::string(64 + rounds_ % 4000, static_cast<char>('a' + rounds_ % 26));
        // A new file each time: fs_write replaces one only with its digest.
        std::error_code ignored;
        fs::remove(file, ignored);

        // The calls of the round, each made before its await: GCC 12 may destroy a temporary
        // of a co_await's expression twice.
        struct Planned {
            std::string tool;
            std::string grant;
            std::string payload;
        };

        std::vector<Planned> plan{
            {"fs_write", "write", fmt::format(R"({{"path":"{}","data":"{}"}})", file, content)},
            {"fs_read", "read", fmt::format(R"({{"path":"{}"}})", file)},
            {"fs_stat", "read", fmt::format(R"({{"path":"{}"}})", file)},
            {"fs_list", "read", fmt::format(R"({{"path":"{}"}})", home_.string())}};
        if (rounds_ % 5 == 0) {
            plan.push_back({"exec_run", "exec", R"({"command":"echo soak"})"});
            plan.push_back({"sys_info", "read", "{}"});
        }
        for (auto& c : plan) {
            bool const answered = co_await call(peer, c.tool, c.grant, c.payload);
            if (!answered) {
                co_return false;
            }
        }
        norvo_bench::GateExchange x{.stream = next_stream_,
                                    .method = rounds_ % 10 == 0 ? "POST" : "GET",
                                    .target = rounds_ % 10 == 0 ? "/sink" : "/small",
                                    .upload = rounds_ % 10 == 0 ? std::size_t{300'000} : 0};
        next_stream_ += 2;
        co_await norvo_bench::gate_exchange(peer, x, epoch_);
        ++counts_.gates;
        auto const want = x.upload > 0 ? std::size_t{2} : norvo_bench::GATE_SMALL;
        if (!x.ok || x.status != 200 || x.body != want) {
            ++counts_.gates_failed;
            failed(fmt::format("gate {} {}: status {}, {} bytes", x.method, x.target, x.status,
                               x.body));
            if (!x.ok && x.reset_seconds == 0) {
                co_return false;  // the link ended mid-request
            }
        }
        // A hostile message every 50 rounds (about 10 s), in turns.
        if (rounds_ % 50 == 25) {
            switch ((rounds_ / 50) % 4) {
                case 0:
                case 2:
                    co_return co_await fragmented_ping(peer);
                case 1:
                    co_return co_await many_keys(peer);
                default:
                    co_return co_await bad_utf8(peer);
            }
        }
        co_return true;
    }

    // A ping in three frames: a text frame without FIN and two continuations; a pong comes back.
    net::awaitable<bool> fragmented_ping(Peer& peer) {
        auto const text = fmt::format(R"({{"v":1,"epoch":{},"t":"ping"}})", epoch_);
        auto const third = text.size() / 3;
        std::string bytes = norvo_bench::server_frame(0x1, false, text.substr(0, third)) +
                            norvo_bench::server_frame(0x0, false, text.substr(third, third)) +
                            norvo_bench::server_frame(0x0, true, text.substr(2 * third));
        ++counts_.fragmented_pings;
        bool const sent = co_await peer.send_raw(std::move(bytes));
        if (!sent) {
            co_return false;
        }
        co_return (co_await next_of(peer, "Pong")).has_value();
    }

    // A ping of 16 MB in about 1.4 million keys; a pong comes back.
    net::awaitable<bool> many_keys(Peer& peer) {
        ++counts_.many_keys;
        auto text = norvo_bench::many_keys_ping(16'000'000, epoch_);
        bool const sent = co_await peer.send(std::move(text));
        if (!sent) {
            co_return false;
        }
        co_return (co_await next_of(peer, "Pong")).has_value();
    }

    // A text frame that is not UTF-8: the machine ends the link with 1007.
    net::awaitable<bool> bad_utf8(Peer& peer) {
        ++counts_.bad_utf8;
        ended_by_frame_ = true;
        auto const text =
            fmt::format("{{\"v\":1,\"epoch\":{},\"t\":\"ping\",\"x\":\"\xff\"}}", epoch_);
        auto frame = norvo_bench::server_frame(0x1, true, text);
        bool const sent = co_await peer.send_raw(std::move(frame));
        if (sent) {
            while (co_await peer.read()) {
            }
        }
        if (peer.closed_with == 1007) {
            ++counts_.bad_utf8_closed;
        }
        co_return false;
    }

    FakeLinkServer& server_;
    fs::path home_;
    Counts& counts_;
    Sampler& sampler_;
    std::uint64_t epoch_ = 0;
    std::uint64_t next_id_ = 1;
    std::uint64_t next_stream_ = 2;
    long rounds_ = 0;
    bool ended_by_frame_ = false;
};

// The mean and the maximum of one figure over the samples from `from` to `to` seconds.
struct Span {
    double mean = 0;
    double max = 0;
};

template <class Figure>
Span span_of(std::vector<Sample> const& series, double from, double to, Figure figure) {
    Span s;
    int n = 0;
    for (auto const& sample : series) {
        if (sample.seconds >= from && sample.seconds < to) {
            auto const v = static_cast<double>(figure(sample));
            s.mean += v;
            s.max = std::max(s.max, v);
            ++n;
        }
    }
    s.mean = n > 0 ? s.mean / n : 0;
    return s;
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    auto const seconds = env_seconds("NORVO_SOAK_SECONDS", 600);
    char const* series_env = std::getenv("NORVO_SOAK_SERIES");
    fs::path const series_file =
        series_env != nullptr && *series_env != '\0' ? fs::path(series_env) : "soak-series.tsv";
    char const* program_env = std::getenv("NORVO_BENCH_PROGRAM");
    std::string const program =
        program_env != nullptr && *program_env != '\0' ? program_env : NORVO_PROGRAM;

    std::string pattern = "/tmp/norvo-soak-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return 1;
    }
    fs::path const base = pattern;
    auto const home = base / "home";
    auto const config = base / "cfg";
    fs::create_directories(home);

    net::io_context io;
    net::ip::tcp::acceptor web(io, {net::ip::address_v4::loopback(), 0});
    norvo_bench::expose_web(config, web.local_endpoint().port());
    net::co_spawn(io, norvo_bench::gate_serve(web, 0), net::detached);
    FakeLinkServer server(io);
    server.send_at_once();
    pid_t const pid = norvo_bench::spawn_quiet({program, "--config-dir", config.string(), "run",
                                                "--isolated", "--server", server.url("127.0.0.1")},
                                               home);

    Counts counts;
    Sampler sampler(pid, io);
    Soak soak(server, home, counts, sampler);
    auto const until = Clock::now() + std::chrono::seconds{seconds};
    auto whole = [&]() -> net::awaitable<void> {
        co_await soak.run(until, pid);
        web.close();  // the exposure's server holds the loop until then
    };
    auto done = net::co_spawn(io, whole(), net::use_future);
    io.run();
    sampler.finish();
    if (sampler.died()) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::fprintf(stderr, "the service ended by itself (status %d)\n", status);
    } else {
        done.get();
    }
    std::error_code kept;
    fs::remove_all(base, kept);

    auto const series = sampler.series();
    {
        std::ofstream out(series_file);
        out << "seconds\trss_mib\tfds\tthreads\n";
        for (auto const& s : series) {
            out << fmt::format("{:.0f}\t{:.2f}\t{}\t{}\n", s.seconds, s.rss_mib, s.fds, s.threads);
        }
    }
    double const last = series.empty() ? 0 : series.back().seconds;
    auto rss = [](Sample const& s) { return s.rss_mib; };
    auto fds = [](Sample const& s) { return s.fds; };
    auto threads = [](Sample const& s) { return s.threads; };
    std::printf(
        "soak of %ld s: %ld links (%ld dropped by the server, %ld lost), %ld calls (%ld failed), "
        "%ld gate requests (%ld failed), %ld fragmented pings, %ld messages of many keys, %ld "
        "text frames with a 0xff byte (%ld ended with 1007)\n",
        seconds, counts.links, counts.drops, counts.lost, counts.calls, counts.calls_failed,
        counts.gates, counts.gates_failed, counts.fragmented_pings, counts.many_keys,
        counts.bad_utf8, counts.bad_utf8_closed);
    if (!counts.first_failure.empty()) {
        std::printf("first failure: %s\n", counts.first_failure.c_str());
    }
    std::printf("%-18s %22s %22s %10s\n", "", "first minute (mean/max)", "last minute (mean/max)",
                "max");
    bool flat = !series.empty() && !sampler.died();
    for (auto const& [name, figure] :
         std::vector<std::pair<char const*, std::function<double(Sample const&)>>>{
             {"resident MiB", rss}, {"open descriptors", fds}, {"threads", threads}}) {
        auto const first = span_of(series, 0, 60, figure);
        auto const end = span_of(series, std::max(0.0, last - 60), last + 1, figure);
        auto const all = span_of(series, 0, last + 1, figure);
        std::printf("%-18s %11.1f /%9.1f %11.1f /%9.1f %10.1f\n", name, first.mean, first.max,
                    end.mean, end.max, all.max);
        // Flat: the last minute's mean within a quarter (and two units) of the first minute's.
        if (end.mean > 1.25 * first.mean + 2) {
            flat = false;
            std::printf("%s grew: %.1f in the last minute, %.1f in the first\n", name, end.mean,
                        first.mean);
        }
    }
    std::printf("series: %s (%zu samples)\n", series_file.c_str(), series.size());
    bool const clean = counts.calls_failed == 0 && counts.gates_failed == 0 && counts.lost == 0;
    std::printf("%s\n", flat && clean ? "flat, and every call and request answered"
                                      : "not flat, or some call or request failed");
    return flat && clean ? 0 : 1;
}
