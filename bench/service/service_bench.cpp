// `norvo run` as a child against a link server on loopback, each figure beside a bare peer
// measured in the same run:
// - from the spawn to the first `inventory`, beside a bare spawn of a program that dials once
//   (goal: 20 ms);
// - a small fs_read round trip over the link, from the call's send to its answer's arrival,
//   beside a Beast WebSocket echo in this process whose round trips alternate with it in
//   blocks (goal: 3x; medians of each), with a second echo whose server is another process,
//   and a third whose server also makes the call's system calls on the same file (its floor
//   in the kernel), their blocks taken in the same turns and shown beside it, not judged;
// - exec_run of `echo hi` over the link, beside a bare posix_spawn of `sh -c` with the same
//   streams, their reads and the wait (goal: 1.3x at the median, 2x at p90);
// - small fs_read calls per second over the link with 1, 8 and 32 in flight (goal: 5,000/s
//   with 8, rising with more in flight until the service fills a core);
// - the idle memory (PSS) and threads with a TLS link up, beside an idle Beast TLS client
//   (goal: 12 MiB);
// - the resident memory after a run of large messages and an idle pause, beside the idle
//   figure before them;
// - in the release build, how many entries of the start-up order still place a function.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "machine/link/tests/support/fake_link_server.hpp"
#include "machine/tls/tests/support/tls_test_ca.hpp"
#include "support/link_peer.hpp"
#include "support/quiet_child.hpp"
#include "support/table_row.hpp"
#include "wire/envelope.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using norvo_bench::next_of;
using norvo_bench::rss_mib;
using norvo_bench::status_of;
using norvo_bench::stop_link;
using norvo_bench::welcome;
using norvo_machine::link::testing::FakeLinkServer;
using norvo_machine::link::testing::Peer;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The proportional set size of `pid` in MiB: its resident memory with each page shared with
// other processes counted in part.
double pss_mib(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Pss:")) {
            return std::stod(line.substr(4)) / 1024.0;
        }
    }
    return 0;
}

// The CPU time and the context switches so far of all the threads of `pid`, from /proc.
struct Usage {
    double cpu_us = 0;
    double switches = 0;
};

Usage usage_of(pid_t pid) {
    Usage u;
    std::error_code ec;
    for (auto const& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        std::ifstream sched(task.path() / "schedstat");
        double ns = 0;
        if (sched >> ns) {
            u.cpu_us += ns / 1000.0;
        }
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:")) {
                u.switches += std::stod(line.substr(line.find(':') + 1));
            }
        }
    }
    return u;
}

pid_t spawn(std::vector<std::string> args, fs::path const& home) {
    return norvo_bench::spawn_quiet(std::move(args), home);
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// The bare peer of the start: this program again, which dials once and writes one byte.
int dial_once(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return 1;
    }
    char x = 'x';
    return ::write(fd, &x, 1) == 1 ? 0 : 1;
}

// The bare peer of the idle memory: a Beast TLS WebSocket client that connects and idles.
int idle_client(int port, char const* ca_file) {
    net::io_context io;
    net::ssl::context tls(net::ssl::context::tls_client);
    tls.load_verify_file(ca_file);
    tls.set_verify_mode(net::ssl::verify_peer);
    beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, tls);
    net::ip::tcp::resolver resolver(io);
    beast::get_lowest_layer(ws).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
    ws.next_layer().handshake(net::ssl::stream_base::client);
    ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& r) {
        r.set(beast::http::field::sec_websocket_protocol, "norvo.v1");
    }));
    ws.handshake(fmt::format("localhost:{}", port), "/ws/machine");
    ::pause();
    return 0;
}

// The system calls a small fs_read and its journal line make in the service, in its order and
// with its flags, and nothing around them: the kernel's share of a call.
struct FileCalls {
    std::string file;
    std::string pause;
    std::string journal;
    int journal_fd = -1;
    std::string line = std::string(258, 'j') + "\n";

    void once() const {
        struct stat st {};

        (void)::stat(pause.c_str(), &st);
        open_how how{.flags = O_RDONLY | O_CLOEXEC | O_PATH, .resolve = RESOLVE_NO_SYMLINKS};
        int const place =
            static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, file.c_str(), &how, sizeof how));

        struct statx sx {};

        (void)::statx(place, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &sx);
        how.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
        int const fd =
            static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, file.c_str(), &how, sizeof how));
        (void)::fstat(fd, &st);
        char buf[4];
        iovec iov{buf, sizeof buf};
        (void)::preadv2(fd, &iov, 1, -1, RWF_NOWAIT);
        ::close(fd);
        ::close(place);
        (void)::lstat(journal.c_str(), &st);
        (void)!::write(journal_fd, line.data(), line.size());
    }
};

// The server of the two-process echo: this program again, which dials the bench (so no port
// has to be passed back), takes the WebSocket handshake and echoes every message until the
// connection ends. Blocking calls: each message wakes this process as a call wakes the service.
// Given a file and a folder, it makes a small fs_read's system calls on them before each answer.
int echo_server(int port, char const* file = nullptr, char const* folder = nullptr) {
    std::optional<FileCalls> calls;
    if (file != nullptr) {
        calls.emplace(FileCalls{.file = file,
                                .pause = fmt::format("{}/control.pause", folder),
                                .journal = fmt::format("{}/journal.jsonl", folder)});
        calls->journal_fd =
            ::open(calls->journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (calls->journal_fd < 0) {
            return 1;
        }
    }
    try {
        net::io_context io;
        beast::websocket::stream<net::ip::tcp::socket> ws(io);
        ws.next_layer().connect(
            {net::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)});
        ws.next_layer().set_option(net::ip::tcp::no_delay(true));
        ws.set_option(
            beast::websocket::stream_base::decorator([](beast::websocket::response_type& r) {
                r.set(beast::http::field::sec_websocket_protocol, "norvo.v1");
            }));
        ws.accept();
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            beast::error_code ec;
            ws.read(buffer, ec);
            if (ec) {
                return 0;
            }
            if (calls) {
                calls->once();
            }
            ws.text(ws.got_text());
            ws.write(buffer.data(), ec);
            if (ec) {
                return 0;
            }
        }
    } catch (std::exception const&) {
        return 1;
    }
}

// One rate of calls: with `in_flight` calls outstanding at any time.
struct Rate {
    int in_flight = 0;
    int calls = 0;
    double per_second = 0;
    double cores = 0;     // the service's CPU time over the wall time
    double switches = 0;  // the service's context switches per call
};

struct Figures {
    std::vector<Rate> rates;
    std::vector<double> exec_us;
    Usage per_exec;  // the service's threads per exec_run, the command's own process apart
    std::vector<double> bare_exec_us;
    std::vector<double> start_ms;
    std::vector<double> bare_start_ms;
    std::vector<double> read_us;
    double echo_us = 0;
    double echo_two_us = 0;     // the echo whose server is another process
    Usage echo_two_server{};    // that server's CPU and switches per round trip
    double echo_calls_us = 0;   // the same, its server making a small fs_read's system calls
    Usage echo_calls_server{};  // that server's CPU and switches per round trip
    Usage per_call{};
    double rss = 0;
    double pss = 0;
    double threads = 0;
    double bare_rss = 0;
    double bare_pss = 0;
    double bare_threads = 0;
    int large_sent = 0;
    double large_peak_rss = 0;
    double large_rss = 0;
    bool many_keys_answered = false;
    double many_keys_rss = 0;
};

// The size of each large message: a valid text just under the link's 16 MiB limit.
constexpr std::size_t large_bytes = 16'000'000;
int const large_messages = [] {
    char const* n = std::getenv("NORVO_BENCH_LARGE");
    return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 6;
}();

// A call of `large_bytes` in all: an `fs_write` whose text is past the tool's own limit, so
// the whole message is read and parsed and the answer is a refusal that writes nothing.
std::string large_call(std::uint64_t id, std::string const& path) {
    auto with = [&](std::size_t n) {
        norvo_wire::Envelope c{
            .epoch = 1,
            .id = id,
            .body = norvo_wire::Call{.tool = "fs_write",
                                     .caller = {.token = 4711, .author = "bench"},
                                     .grant = {"write"},
                                     .payload = fmt::format(R"({{"path":"{}","content":"{}"}})",
                                                            path, std::string(n, 'x'))}};
        return *c.to_json();
    };
    auto const frame = with(0).size();
    return with(large_bytes - frame);
}

// The bare peer of exec_run: `sh -c` spawned with the same streams exec_run gives a command
// (stdin on /dev/null, stdout and stderr each on a pipe), both read to their end, and waited for.
void bare_shell(char const* command) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    char const* argv[] = {"/bin/sh", "-c", command, nullptr};
    pid_t pid = -1;
    int const spawned =
        ::posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // One after the other: the command's output is a few bytes, far below a pipe's buffer.
    char buf[4096];
    for (int fd : {out[0], err[0]}) {
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        ::close(fd);
    }
    if (spawned == 0) {
        ::waitpid(pid, nullptr, 0);
    }
}

// `calls` small reads with `in_flight` of them outstanding: a new one goes out as each answer
// comes back. Ids start at `first`.
net::awaitable<Rate> rate_of(Peer& peer, pid_t pid, std::string const& payload, int in_flight,
                             int calls, std::uint64_t first) {
    Rate r{.in_flight = in_flight};
    auto const before = usage_of(pid);
    auto const t0 = Clock::now();
    int sent = 0;
    for (; sent < std::min(in_flight, calls); ++sent) {
        co_await peer.send(norvo_bench::call_text(1, first + sent, "fs_read", "read", payload));
    }
    for (int answered = 0; answered < calls; ++answered) {
        if (!co_await next_of(peer, "CallResult")) {
            co_return r;  // the link went away
        }
        ++r.calls;
        if (sent < calls) {
            co_await peer.send(norvo_bench::call_text(1, first + sent, "fs_read", "read", payload));
            ++sent;
        }
    }
    auto const seconds = ms_since(t0) / 1000.0;
    auto const after = usage_of(pid);
    r.per_second = r.calls / seconds;
    r.cores = (after.cpu_us - before.cpu_us) / 1e6 / seconds;
    r.switches = (after.switches - before.switches) / r.calls;
    co_return r;
}

constexpr int starts = 5;
// NORVO_BENCH_CALLS and NORVO_BENCH_EXECS set other counts of round trips and of exec_run
// calls, for a profiler to attach.
int const execs = [] {
    char const* n = std::getenv("NORVO_BENCH_EXECS");
    return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 41;
}();
// NORVO_BENCH_PROGRAM names another build of the program to measure (an older one, or a
// wrapper that runs it under a profiler).
char const* const program = [] {
    char const* p = std::getenv("NORVO_BENCH_PROGRAM");
    return p != nullptr && *p != '\0' ? p : NORVO_PROGRAM;
}();
int const round_trips = [] {
    char const* n = std::getenv("NORVO_BENCH_CALLS");
    return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 300;
}();

// NORVO_BENCH_ROUND_TRIPS_ONLY set, the service that serves the round trips serves nothing
// else, so that a profile of it counts the round trips alone.
bool const round_trips_only = std::getenv("NORVO_BENCH_ROUND_TRIPS_ONLY") != nullptr;

// NORVO_BENCH_WRAP names a command (words split at spaces, the first an absolute path) that
// the run serving the round trips is started under, such as a profiler. Under valgrind's
// callgrind it counts each function's instructions a call, a figure the machine's drifting
// speed leaves alone; valgrind 3.19 has no openat2, so the file tools walk there by their
// fallback, one open a folder.
std::vector<std::string> wrapped(std::vector<std::string> args) {
    char const* wrap = std::getenv("NORVO_BENCH_WRAP");
    if (wrap == nullptr || *wrap == '\0') {
        return args;
    }
    std::vector<std::string> out;
    std::string_view rest = wrap;
    while (!rest.empty()) {
        auto const end = std::min(rest.find(' '), rest.size());
        if (end > 0) {
            out.emplace_back(rest.substr(0, end));
        }
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

double median(std::vector<double> v);

// `n` round trips of `text` through the echo on `ws`, each one's microseconds added to `rounds`.
net::awaitable<void> echo_block(beast::websocket::stream<beast::tcp_stream>& ws,
                                std::string const& text, beast::flat_buffer& buffer, int n,
                                std::vector<double>& rounds) {
    for (int k = 0; k < n; ++k) {
        auto ts = Clock::now();
        co_await ws.async_write(net::buffer(text), net::use_awaitable);
        buffer.clear();
        co_await ws.async_read(buffer, net::use_awaitable);
        rounds.push_back(ms_since(ts) * 1000.0);
    }
}

// An echo whose server is this program again in another process, started with `extra` after
// its port: messages of the call's size, taken in blocks, their median and that server's cost.
class TwoProcessEcho {
public:
    TwoProcessEcho(net::io_context& io, fs::path home, std::vector<std::string> extra)
        : listener_(io, {net::ip::address_v4::loopback(), 0})
        , ws_(io)
        , home_(std::move(home))
        , extra_(std::move(extra)) {}

    net::awaitable<void> open(std::string const& self) {
        auto const port = listener_.local_endpoint().port();
        std::vector<std::string> args{self, "--echo", std::to_string(port)};
        args.insert(args.end(), extra_.begin(), extra_.end());
        pid_ = spawn(args, home_);
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket = co_await listener_.async_accept(net::use_awaitable);
        // The programs started later must not hold the connection: its end is the server's.
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        listener_.close();
        socket.set_option(net::ip::tcp::no_delay(true));
        ws_.set_option(
            beast::websocket::stream_base::decorator([](beast::websocket::request_type& r) {
                r.set(beast::http::field::sec_websocket_protocol, "norvo.v1");
            }));
        co_await ws_.async_handshake(fmt::format("127.0.0.1:{}", port), "/ws/machine",
                                     net::use_awaitable);
    }

    net::awaitable<void> block(int n) {
        auto const before = usage_of(pid_);
        auto trips = echo_block(ws_, text_, buffer_, n, rounds_);
        co_await std::move(trips);
        auto const after = usage_of(pid_);
        spent_.cpu_us += after.cpu_us - before.cpu_us;
        spent_.switches += after.switches - before.switches;
    }

    // Ends the server and gives the median and its cost per round trip.
    void close(double& median_us, Usage& server) {
        if (!rounds_.empty()) {
            auto const n = static_cast<double>(rounds_.size());
            server = {.cpu_us = spent_.cpu_us / n, .switches = spent_.switches / n};
            median_us = median(std::move(rounds_));
        }
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

private:
    net::ip::tcp::acceptor listener_;
    beast::websocket::stream<beast::tcp_stream> ws_;
    fs::path home_;
    std::vector<std::string> extra_;
    pid_t pid_ = -1;
    std::string const text_ = std::string(180, 'x');
    beast::flat_buffer buffer_;
    std::vector<double> rounds_;
    Usage spent_{};
};

net::awaitable<void> measure(net::io_context& io, fs::path const& base, std::string self,
                             Figures& out) {
    auto const home = base / "home";
    auto const config = base / "cfg";
    fs::create_directories(home);
    { std::ofstream(home / "small.txt") << "abc"; }
    auto const small = fs::canonical(home / "small.txt").string();
    FakeLinkServer server(io);
    auto const url = fmt::format("ws://127.0.0.1:{}/ws/machine", server.port());
    auto run_args = std::vector<std::string>{
        program, "--config-dir", config.string(), "run", "--isolated", "--server", url};

    // A Beast echo of the same size over a plain WebSocket on loopback, in this process. Its
    // round trips are taken in blocks between the fs_read's, so that both see the same machine.
    FakeLinkServer echo(io);
    beast::websocket::stream<beast::tcp_stream> echo_ws(io);
    auto serve = [&]() -> net::awaitable<void> {
        auto p = co_await echo.accept();
        while (auto frame = co_await p->read()) {
            co_await p->send(std::move(*frame));
        }
    };
    net::co_spawn(io, serve(), net::detached);
    co_await beast::get_lowest_layer(echo_ws).async_connect(
        net::ip::tcp::endpoint(net::ip::address_v4::loopback(), echo.port()), net::use_awaitable);
    echo_ws.set_option(
        beast::websocket::stream_base::decorator([](beast::websocket::request_type& r) {
            r.set(beast::http::field::sec_websocket_protocol, "norvo.v1");
        }));
    co_await echo_ws.async_handshake(fmt::format("127.0.0.1:{}", echo.port()), "/ws/machine",
                                     net::use_awaitable);
    std::string const echo_text(180, 'x');
    beast::flat_buffer echo_buffer;
    std::vector<double> echo_rounds;
    // The same echo with its server in another process, which each message has to wake; then
    // with that server making a small fs_read's system calls before each answer. Their blocks
    // alternate with the fs_read's too.
    TwoProcessEcho echo_two(io, home, {});
    co_await echo_two.open(self);
    fs::create_directories(base / "echo");
    TwoProcessEcho echo_calls(io, home, {small, (base / "echo").string()});
    co_await echo_calls.open(self);

    // A bare spawn that dials once, taken in turn with the counted starts.
    net::ip::tcp::acceptor acceptor(io, {net::ip::address_v4::loopback(), 0});
    auto const port = acceptor.local_endpoint().port();
    auto bare_start = [&]() -> net::awaitable<void> {
        auto t0 = Clock::now();
        pid_t pid = spawn({self, "--dial", std::to_string(port)}, home);
        auto socket = co_await acceptor.async_accept(net::use_awaitable);
        char x = 0;
        co_await net::async_read(socket, net::buffer(&x, 1), net::use_awaitable);
        out.bare_start_ms.push_back(ms_since(t0));
        int status = 0;
        ::waitpid(pid, &status, 0);
    };

    // Start to first inventory; the first run makes the keys and is not counted.
    for (int i = 0; i <= starts; ++i) {
        if (i > 0) {
            // Named before the await: GCC 12 may destroy a temporary of it twice.
            auto bare = bare_start();
            co_await std::move(bare);
        }
        auto t0 = Clock::now();
        pid_t pid = spawn(i < starts ? run_args : wrapped(run_args), home);
        auto peer = co_await server.accept();
        if (!peer || !co_await welcome(*peer, url) || !co_await next_of(*peer, "Inventory")) {
            std::fprintf(stderr, "the service did not come up\n");
            stop(pid);
            co_return;
        }
        if (i > 0) {
            out.start_ms.push_back(ms_since(t0));
        }
        if (i < starts) {
            co_await stop_link(pid, *peer);
            continue;
        }
        // The last run stays for the round trips, taken in blocks that alternate with the echo's.
        Usage spent{};
        constexpr int blocks = 3;
        for (int block = 0, n = 0; block < blocks; ++block) {
            auto const before = usage_of(pid);
            for (int end = round_trips * (block + 1) / blocks; n < end; ++n) {
                norvo_wire::Envelope c{
                    .epoch = 1,
                    .id = static_cast<std::uint64_t>(100 + n),
                    .body = norvo_wire::Call{.tool = "fs_read",
                                             .caller = {.token = 4711, .author = "bench"},
                                             .grant = {"read"},
                                             .payload = fmt::format(R"({{"path":"{}"}})", small)}};
                // The call's text is made before the clock starts and the answer's JSON read
                // after it stops, as the echo's client has no JSON to make or read.
                auto text = *c.to_json();
                Clock::time_point arrived;
                auto ts = Clock::now();
                co_await peer->send(std::move(text));
                if (!co_await next_of(*peer, "CallResult", &arrived)) {
                    break;  // the link went away
                }
                out.read_us.push_back(
                    std::chrono::duration<double, std::micro>(arrived - ts).count());
            }
            auto const after = usage_of(pid);
            spent.cpu_us += after.cpu_us - before.cpu_us;
            spent.switches += after.switches - before.switches;
            // Named before the await: GCC 12 may destroy a temporary of it twice.
            auto trips =
                echo_block(echo_ws, echo_text, echo_buffer, round_trips / blocks, echo_rounds);
            co_await std::move(trips);
            co_await echo_two.block(round_trips / blocks);
            co_await echo_calls.block(round_trips / blocks);
        }
        if (!out.read_us.empty()) {
            auto const calls = static_cast<double>(out.read_us.size());
            out.per_call = {.cpu_us = spent.cpu_us / calls, .switches = spent.switches / calls};
        }
        std::uint64_t next_id = 10'000;
        // exec_run of `echo hi`, each beside a bare spawn of the same shell line. Taken before
        // the calls that keep the service's thread busy: just after them the kernel starts the
        // service's first children on other processors, idle ones that must first be woken,
        // where the bare spawns' parent, never busy, has each child on its own.
        auto const exec_before = usage_of(pid);
        for (int n = 0; n < (round_trips_only ? 0 : execs); ++n) {
            auto t0 = Clock::now();
            bare_shell("echo hi");
            out.bare_exec_us.push_back(ms_since(t0) * 1000.0);
            auto t1 = Clock::now();
            co_await peer->send(norvo_bench::call_text(1, next_id++, "exec_run", "exec",
                                                       R"({"command":"echo hi"})"));
            auto answer = co_await next_of(*peer, "CallResult");
            if (!answer) {
                break;
            }
            out.exec_us.push_back(ms_since(t1) * 1000.0);
            if (n == 0) {
                auto const& result = std::get<norvo_wire::CallResult>(answer->body);
                std::printf("first exec_run answer: %s\n", result.payload.c_str());
            }
        }
        if (!out.exec_us.empty()) {
            auto const exec_after = usage_of(pid);
            auto const n = static_cast<double>(out.exec_us.size());
            out.per_exec = {.cpu_us = (exec_after.cpu_us - exec_before.cpu_us) / n,
                            .switches = (exec_after.switches - exec_before.switches) / n};
        }
        // Calls per second, with more and more in flight.
        for (int in_flight : {1, 8, 32}) {
            if (round_trips_only) {
                break;
            }
            int const calls = std::max(round_trips, 10 * round_trips * in_flight / 32);
            auto r = co_await rate_of(*peer, pid, fmt::format(R"({{"path":"{}"}})", small),
                                      in_flight, calls, next_id);
            next_id += static_cast<std::uint64_t>(calls);
            out.rates.push_back(r);
        }
        co_await stop_link(pid, *peer);
    }

    out.echo_us = echo_rounds.empty() ? 0 : median(std::move(echo_rounds));
    beast::get_lowest_layer(echo_ws).close();

    echo_two.close(out.echo_two_us, out.echo_two_server);
    echo_calls.close(out.echo_calls_us, out.echo_calls_server);

    // Idle memory with a TLS link up.
    norvo_machine::testing::TestCa ca;
    auto issued = ca.issue();
    auto const ca_file = base / "ca.pem";
    { std::ofstream(ca_file) << ca.certificate_pem(); }
    FakeLinkServer secure(
        io, norvo_machine::link::testing::server_tls(issued.certificate_pem, issued.key_pem));
    auto const secure_url = secure.url("localhost");
    auto secure_args = std::vector<std::string>{program,    "--config-dir", config.string(),
                                                "run",      "--isolated",   "--server",
                                                secure_url, "--ca-file",    ca_file.string()};
    pid_t service = spawn(secure_args, home);
    auto link = co_await secure.accept();
    if (link && co_await welcome(*link, secure_url) && co_await next_of(*link, "Inventory")) {
        net::steady_timer idle(io, std::chrono::seconds{1});
        co_await idle.async_wait(net::use_awaitable);
        out.rss = rss_mib(service);
        out.pss = pss_mib(service);
        out.threads = status_of(service, "Threads:");
        // NORVO_BENCH_SMAPS names a file that receives the idle service's smaps, which show
        // the mappings the idle figure is made of.
        if (char const* path = std::getenv("NORVO_BENCH_SMAPS")) {
            std::ofstream(path) << std::ifstream(fmt::format("/proc/{}/smaps", service)).rdbuf();
        }
        // A run of large messages, then the same idle pause.
        auto const target = (home / "large.txt").string();
        for (int n = 0; n < large_messages; ++n) {
            co_await link->send(large_call(static_cast<std::uint64_t>(1000 + n), target));
            if (!co_await next_of(*link, "CallResult")) {
                break;
            }
            ++out.large_sent;
            out.large_peak_rss = std::max(out.large_peak_rss, rss_mib(service));
        }
        idle.expires_after(std::chrono::seconds{2});
        co_await idle.async_wait(net::use_awaitable);
        out.large_rss = rss_mib(service);
        // One hostile message of many keys, answered with a pong, then the same pause.
        co_await link->send(norvo_bench::many_keys_ping(large_bytes));
        out.many_keys_answered = (co_await next_of(*link, "Pong")).has_value();
        idle.expires_after(std::chrono::seconds{2});
        co_await idle.async_wait(net::use_awaitable);
        out.many_keys_rss = rss_mib(service);
        co_await stop_link(service, *link);
    } else {
        stop(service);
    }
    pid_t bare = spawn({self, "--idle", std::to_string(secure.port()), ca_file.string()}, home);
    auto bare_link = co_await secure.accept();
    net::steady_timer idle(io, std::chrono::seconds{1});
    co_await idle.async_wait(net::use_awaitable);
    out.bare_rss = rss_mib(bare);
    out.bare_pss = pss_mib(bare);
    out.bare_threads = status_of(bare, "Threads:");
    ::kill(bare, SIGKILL);
    int status = 0;
    ::waitpid(bare, &status, 0);
}

// The `q` quantile of `v` (0.5 the median), 0 when empty.
double quantile(std::vector<double> v, double q) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    auto const at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

}  // namespace

#ifdef NORVO_PROGRAM_MAP
namespace {

// The release link places the functions start-up calls (cmake/start_order.ld) ahead of the rest
// of the text. An entry whose function was renamed or dropped places nothing, without a word,
// and an idle service then maps more of the program: the link's map lists each entry followed
// by the sections it placed.
void start_order_row() {
    std::ifstream map(NORVO_PROGRAM_MAP);
    std::string line;
    while (std::getline(map, line) && !line.starts_with(".text.norvo_start")) {
    }
    int entries = 0;
    int placing = 0;
    bool placed = true;
    while (std::getline(map, line) && (line.empty() || line.starts_with(' '))) {
        if (line.starts_with(" *(")) {
            placing += entries > 0 && placed;
            ++entries;
            placed = false;
        } else if (line.starts_with(" .")) {
            placed = true;
        }
    }
    placing += entries > 0 && placed;
    if (entries == 0) {
        std::printf("start order: no entries in the link map %s\n", NORVO_PROGRAM_MAP);
    } else {
        std::printf("start order: %d of %d entries place a function (%s)\n", placing, entries,
                    NORVO_PROGRAM_MAP);
    }
    norvo_bench::table_row("start order entries that place a function",
                           fmt::format("{} of {}", placing, entries), "-", 0,
                           "all (else run bench/service/start_order.py)",
                           entries > 0 ? std::optional(placing == entries) : std::nullopt);
}

}  // namespace
#endif

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--dial") {
        return dial_once(std::atoi(argv[2]));
    }
    if (argc == 3 && std::string(argv[1]) == "--echo") {
        return echo_server(std::atoi(argv[2]));
    }
    if (argc == 5 && std::string(argv[1]) == "--echo") {
        return echo_server(std::atoi(argv[2]), argv[3], argv[4]);
    }
    if (argc == 4 && std::string(argv[1]) == "--idle") {
        return idle_client(std::atoi(argv[2]), argv[3]);
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::string pattern = "/tmp/norvo-service-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return 1;
    }
    fs::path const base = pattern;
    Figures figures;
    net::io_context io;
    auto done = net::co_spawn(io, measure(io, base, fs::canonical("/proc/self/exe"), figures),
                              net::use_future);
    io.run();
    done.get();
    std::error_code ignored;
    fs::remove_all(base, ignored);

    using norvo_bench::table_row;
    double start = median(figures.start_ms);
    double bare = median(figures.bare_start_ms);
    std::printf(
        "start to first inventory: %.1f ms; bare spawn and dial: %.1f ms; ratio %.1f "
        "(goal 20 ms)\n",
        start, bare, bare > 0 ? start / bare : 0.0);
    table_row("start to first inventory", fmt::format("{:.1f} ms", start),
              fmt::format("{:.1f} ms bare spawn and dial", bare), start / bare, "at most 20 ms",
              start > 0 && start <= 20);
    double read = median(figures.read_us);
    double slowest = figures.read_us.empty()
                         ? 0.0
                         : *std::max_element(figures.read_us.begin(), figures.read_us.end());
    std::printf(
        "fs_read round trip (median of %zu): %.1f us, slowest %.1f us; Beast echo: %.1f "
        "us; ratio %.2f (goal 3x)\n",
        figures.read_us.size(), read, slowest, figures.echo_us,
        figures.echo_us > 0 ? read / figures.echo_us : 0.0);
    std::printf("service per round trip: %.1f us of CPU, %.1f context switches\n",
                figures.per_call.cpu_us, figures.per_call.switches);
    std::printf(
        "Beast echo with its server in another process (median): %.1f us, the fs_read round "
        "trip %.2fx of it; that server per round trip: %.1f us of CPU, %.1f context switches\n",
        figures.echo_two_us, figures.echo_two_us > 0 ? read / figures.echo_two_us : 0.0,
        figures.echo_two_server.cpu_us, figures.echo_two_server.switches);
    table_row("fs_read round trip (service)", fmt::format("{:.1f} us", read),
              fmt::format("{:.1f} us Beast echo", figures.echo_us), read / figures.echo_us,
              "within 3x", read > 0 && read <= 3 * figures.echo_us);
    table_row("Beast echo across two processes (informational)",
              fmt::format("{:.1f} us", figures.echo_two_us),
              fmt::format("{:.1f} us Beast echo in one process", figures.echo_us),
              figures.echo_two_us / figures.echo_us, "-", std::nullopt);
    std::printf(
        "the same echo, its server making a small fs_read's system calls and journal write: "
        "%.1f us, the fs_read round trip %.2fx of it; that server per round trip: %.1f us of "
        "CPU, %.1f context switches\n",
        figures.echo_calls_us, figures.echo_calls_us > 0 ? read / figures.echo_calls_us : 0.0,
        figures.echo_calls_server.cpu_us, figures.echo_calls_server.switches);
    // How much of the round trip's goal the call's own system calls take, with no other work.
    table_row("echo making a small fs_read's system calls (informational)",
              fmt::format("{:.1f} us", figures.echo_calls_us),
              fmt::format("{:.1f} us Beast echo in one process", figures.echo_us),
              figures.echo_calls_us / figures.echo_us, "-", std::nullopt);
    table_row("fs_read round trip beside the echo making its system calls (informational)",
              fmt::format("{:.1f} us", read),
              fmt::format("{:.1f} us echo across two processes with them", figures.echo_calls_us),
              read / figures.echo_calls_us, "-", std::nullopt);
    table_row("fs_read CPU per call (service)", fmt::format("{:.1f} us", figures.per_call.cpu_us),
              "-", 0, "at most 100 us", read > 0 && figures.per_call.cpu_us <= 100);
    table_row("fs_read context switches per call", fmt::format("{:.1f}", figures.per_call.switches),
              "-", 0, "at most 4", read > 0 && figures.per_call.switches <= 4);
    double eight = 0;
    for (auto const& r : figures.rates) {
        std::printf(
            "fs_read with %d in flight: %d calls, %.0f calls/s; the service busy %.2f cores, "
            "%.1f context switches a call\n",
            r.in_flight, r.calls, r.per_second, r.cores, r.switches);
        auto const measure = fmt::format("fs_read calls per second, {} in flight", r.in_flight);
        auto const ours = fmt::format("{:.0f}/s", r.per_second);
        if (r.in_flight == 8) {
            eight = r.per_second;
            table_row(measure, ours, "-", 0, "at least 5,000/s", r.per_second >= 5000);
        } else if (r.in_flight > 8) {
            // Rising with more in flight, unless the service already fills a core.
            table_row(measure, ours, fmt::format("{:.0f}/s with 8 in flight", eight),
                      eight > 0 ? r.per_second / eight : 0.0, "above 8 in flight, or a core full",
                      eight > 0 && (r.per_second > eight || r.cores >= 0.95));
        } else {
            table_row(measure, ours, "-", 0, "-", std::nullopt);
        }
    }
    for (double q : {0.5, 0.9}) {
        double ours = quantile(figures.exec_us, q);
        double bare_exec = quantile(figures.bare_exec_us, q);
        double limit = q < 0.75 ? 1.3 : 2.0;
        char const* at = q < 0.75 ? "median" : "p90";
        std::printf("exec_run of echo hi (%zu), %s: %.0f us; bare posix_spawn of sh -c: %.0f us\n",
                    figures.exec_us.size(), at, ours, bare_exec);
        table_row(fmt::format("exec_run of echo hi over the link, {}", at),
                  fmt::format("{:.0f} us", ours),
                  fmt::format("{:.0f} us bare posix_spawn of sh -c", bare_exec), ours / bare_exec,
                  fmt::format("within {:.1f}x", limit),
                  std::cmp_equal(figures.exec_us.size(), execs) && ours <= limit * bare_exec);
    }
    std::printf("service per exec_run: %.1f us of CPU, %.1f context switches\n",
                figures.per_exec.cpu_us, figures.per_exec.switches);
    std::printf(
        "idle memory: %.1f MiB PSS, %.1f MiB resident; idle Beast TLS client: %.1f MiB PSS, %.1f "
        "MiB resident; PSS ratio %.2f (goal 12 MiB PSS)\n",
        figures.pss, figures.rss, figures.bare_pss, figures.bare_rss,
        figures.bare_pss > 0 ? figures.pss / figures.bare_pss : 0.0);
    table_row("idle memory (PSS) of norvo run", fmt::format("{:.1f} MiB", figures.pss),
              fmt::format("{:.1f} MiB idle Beast TLS client", figures.bare_pss),
              figures.pss / figures.bare_pss, "at most 12 MiB",
              figures.pss > 0 && figures.pss <= 12);
    auto const cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("idle threads: %.0f; idle Beast TLS client: %.0f; cores: %u\n", figures.threads,
                figures.bare_threads, cores);
    table_row("idle threads of norvo run", fmt::format("{:.0f}", figures.threads),
              fmt::format("{:.0f} idle Beast TLS client", figures.bare_threads),
              figures.threads / figures.bare_threads,
              fmt::format("one per core ({}) plus a few named (at most {})", cores, cores + 4),
              figures.threads > 0 && figures.threads <= cores + 4);
    std::printf(
        "after %d of %d messages of %zu bytes and 2 s idle: %.1f MiB resident (at most %.1f MiB "
        "between them); idle before them: %.1f MiB; ratio %.2f\n",
        figures.large_sent, large_messages, large_bytes, figures.large_rss, figures.large_peak_rss,
        figures.rss, figures.rss > 0 ? figures.large_rss / figures.rss : 0.0);
    table_row(fmt::format("resident memory after {} messages of 16 MB", figures.large_sent),
              fmt::format("{:.1f} MiB", figures.large_rss),
              fmt::format("{:.1f} MiB idle before them", figures.rss),
              figures.large_rss / figures.rss, "back within 1.25x of idle",
              figures.large_sent == large_messages && figures.large_rss <= 1.25 * figures.rss);
    std::printf(
        "after one message of 16 MB in 1.4 million keys and 2 s idle: %.1f MiB resident; "
        "idle: %.1f MiB; ratio %.2f\n",
        figures.many_keys_rss, figures.rss,
        figures.rss > 0 ? figures.many_keys_rss / figures.rss : 0.0);
    table_row("resident memory after a message of 16 MB in 1.4 million keys",
              fmt::format("{:.1f} MiB", figures.many_keys_rss),
              fmt::format("{:.1f} MiB idle", figures.rss), figures.many_keys_rss / figures.rss,
              "back within 1.25x of idle",
              figures.many_keys_answered && figures.many_keys_rss <= 1.25 * figures.rss);
#ifdef NORVO_PROGRAM_MAP
    if (std::string_view(program) == NORVO_PROGRAM) {
        start_order_row();
    }
#endif
    return 0;
}
