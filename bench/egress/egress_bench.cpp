// The egress proxy beside direct loopback connections to the same sink, in the same run:
// 256 MiB through one tunnel against 256 MiB straight to the sink, three times each in turn
// (MB/s of the best of each and their ratio), and the set-up of a tunnel (connect, CONNECT,
// the 200 answer) against a bare connect (p50 and p99 over 2,000 of each, and their ratios).
// NORVO_BENCH_MIB changes the volume.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "../support/table_row.hpp"
#include "machine/egress/egress.hpp"

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t const TOTAL = std::getenv("NORVO_BENCH_MIB")
                              ? std::strtoul(std::getenv("NORVO_BENCH_MIB"), nullptr, 10) << 20
                              : 256u << 20;
constexpr int SETUPS = 2000;
auto const tok = net::as_tuple(net::use_awaitable);

// Reads each connection to its end and then answers one byte.
net::awaitable<void> sink_one(tcp::socket socket) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(net::buffer(buffer), tok);
        if (ec) {
            break;
        }
    }
    co_await net::async_write(socket, net::buffer("k", 1), tok);
}

net::awaitable<void> sink(tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(tok);
        if (ec) {
            co_return;
        }
        net::co_spawn(acceptor.get_executor(), sink_one(std::move(socket)), net::detached);
    }
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Sends TOTAL bytes on `socket`, ends its side and waits for the sink's byte.
double pour(tcp::socket& socket) {
    std::vector<char> block(1 << 16, 'x');
    auto t0 = Clock::now();
    for (std::size_t sent = 0; sent < TOTAL; sent += block.size()) {
        net::write(socket, net::buffer(block));
    }
    socket.shutdown(tcp::socket::shutdown_send);
    char done = 0;
    net::read(socket, net::buffer(&done, 1));
    return seconds_since(t0);
}

tcp::socket tunnel(net::io_context& io, std::uint16_t proxy) {
    tcp::socket socket(io);
    socket.connect({net::ip::address_v4::loopback(), proxy});
    std::string const head = "CONNECT sink.test:443 HTTP/1.1\r\n\r\n";
    net::write(socket, net::buffer(head));
    std::array<char, 39> answer{};
    net::read(socket, net::buffer(answer));
    return socket;
}

struct Spread {
    double p50;
    double p99;
};

template <class F>
Spread time_each(F f) {
    std::vector<double> us;
    for (int i = 0; i < SETUPS; ++i) {
        auto t0 = Clock::now();
        f();
        us.push_back(seconds_since(t0) * 1e6);
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

}  // namespace

int main() {
    net::io_context io;
    auto work = net::make_work_guard(io);
    tcp::acceptor acceptor(io, {net::ip::address_v4::loopback(), 0});
    auto const sink_port = acceptor.local_endpoint().port();
    net::co_spawn(io, sink(acceptor), net::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] { io.run(); });
    }
    {
        auto started = norvo_machine::egress::Egress::start(
            {"sink.test"}, io.get_executor(),
            [sink_port](std::string) -> net::awaitable<std::optional<tcp::socket>> {
                tcp::socket s(co_await net::this_coro::executor);
                auto [ec] =
                    co_await s.async_connect({net::ip::address_v4::loopback(), sink_port}, tok);
                if (ec) {
                    co_return std::nullopt;
                }
                co_return std::optional<tcp::socket>(std::move(s));
            });
        if (!started) {
            std::fprintf(stderr, "egress proxy: %s\n", started.error().c_str());
            return 1;
        }
        auto const proxy = started->second;
        net::io_context client;
        double const mib = static_cast<double>(TOTAL) / (1 << 20);

        // In turn, three times each, the best of each counting: a burst of other work on this
        // machine would otherwise land on one side only.
        double bare = 1e30;
        double tunnelled = 1e30;
        for (int round = 0; round < 3; ++round) {
            tcp::socket direct(client);
            direct.connect({net::ip::address_v4::loopback(), sink_port});
            bare = std::min(bare, pour(direct));
            auto through = tunnel(client, proxy);
            tunnelled = std::min(tunnelled, pour(through));
        }
        std::printf("direct to the sink: %.1f MB/s\n", mib / bare);
        std::printf("through the proxy:  %.1f MB/s (%.2f of direct)\n", mib / tunnelled,
                    bare / tunnelled);

        auto const connect = time_each([&] {
            tcp::socket s(client);
            s.connect({net::ip::address_v4::loopback(), sink_port});
        });
        auto const setup = time_each([&] { auto s = tunnel(client, proxy); });
        std::printf("bare connect:   p50 %.0f us, p99 %.0f us\n", connect.p50, connect.p99);
        std::printf("tunnel set-up:  p50 %.0f us, p99 %.0f us (%.2fx, %.2fx of bare)\n", setup.p50,
                    setup.p99, setup.p50 / connect.p50, setup.p99 / connect.p99);
        norvo_bench::table_row("egress proxy throughput (informational)",
                               norvo_bench::figure("%.1f MB/s", mib / tunnelled),
                               norvo_bench::figure("%.1f MB/s direct", mib / bare),
                               tunnelled / bare, "-", std::nullopt);
        norvo_bench::table_row("egress tunnel set-up, p50 (informational)",
                               norvo_bench::figure("%.0f us", setup.p50),
                               norvo_bench::figure("%.0f us bare connect", connect.p50),
                               setup.p50 / connect.p50, "-", std::nullopt);
    }
    work.reset();
    acceptor.close();
    io.stop();
    for (auto& t : threads) {
        t.join();
    }
    return 0;
}
