/*
 * Tests the proxy from the parsing of one request head up to whole tunnels over loopback sockets.
 * The head parser, the head reader and the address filter are called directly. For the rest, the
 * fixture runs the proxy on a thread of its own while the test body plays the client with blocking
 * sockets, so the two sides meet only through TCP, the manual timer and the captured log. Most
 * tunnels use a connector that leads every admitted host to a chosen loopback port, where the test
 * runs its own upstream.
 */
#include "machine/egress/egress.hpp"

#include <cstdio>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/testing/temp_dir.hpp"
#include "machine/egress/admitted.hpp"
#include "machine/egress/head_reader.hpp"
#include "machine/gate/tests/support/manual_timer.hpp"
#include "machine/https/tests/support/https_test_server.hpp"
#include "observe/log.hpp"
#include "observe/logger.hpp"
#include "observe/sink.hpp"

namespace norvo_machine::egress {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using net::ip::tcp;

// One request line and what `admitted` must give for it: the host in lower case, or nothing when
// the request is refused.
struct HeadCase {
    std::string name;
    std::string line;
    std::optional<std::string> host;
};

class Admitted : public ::testing::TestWithParam<HeadCase> {};

TEST_P(Admitted, OnlyAConnectToAnAllowedHostOnPort443Passes) {
    // The two addresses are on the list so that the ipv4_listed and ipv6_listed cases show an
    // address literal refused even when it is listed. The host comes back in lower case:
    // "API.test:443" gives "api.test".
    std::vector<std::string> allowed{"api.test", "127.0.0.1", "::1", "upper.test"};
    EXPECT_EQ(admitted(GetParam().line + "\r\nHost: x\r\n\r\n", allowed), GetParam().host);
}

// The port is compared as a number made of digits alone: "0443" passes as 443, while "+443" and
// "https" do not. The other refusals pin the exact shape of the line, three parts parted by single
// spaces, with the method in capitals.
INSTANTIATE_TEST_SUITE_P(
    Egress, Admitted,
    ::testing::Values(HeadCase{"plain", "CONNECT api.test:443 HTTP/1.1", "api.test"},
                      HeadCase{"http_1_0", "CONNECT api.test:443 HTTP/1.0", "api.test"},
                      HeadCase{"capitals", "CONNECT API.test:443 HTTP/1.1", "api.test"},
                      HeadCase{"leading_zero", "CONNECT api.test:0443 HTTP/1.1", "api.test"},
                      HeadCase{"plus_sign", "CONNECT api.test:+443 HTTP/1.1", std::nullopt},
                      HeadCase{"port_80", "CONNECT api.test:80 HTTP/1.1", std::nullopt},
                      HeadCase{"port_8443", "CONNECT api.test:8443 HTTP/1.1", std::nullopt},
                      HeadCase{"no_port", "CONNECT api.test HTTP/1.1", std::nullopt},
                      HeadCase{"port_word", "CONNECT api.test:https HTTP/1.1", std::nullopt},
                      HeadCase{"ipv4_listed", "CONNECT 127.0.0.1:443 HTTP/1.1", std::nullopt},
                      HeadCase{"ipv6_listed", "CONNECT [::1]:443 HTTP/1.1", std::nullopt},
                      HeadCase{"lower_method", "connect api.test:443 HTTP/1.1", std::nullopt},
                      HeadCase{"get", "GET https://api.test/ HTTP/1.1", std::nullopt},
                      HeadCase{"http_2", "CONNECT api.test:443 HTTP/2", std::nullopt},
                      HeadCase{"two_spaces", "CONNECT  api.test:443 HTTP/1.1", std::nullopt},
                      HeadCase{"fourth_part", "CONNECT api.test:443 HTTP/1.1 x", std::nullopt},
                      HeadCase{"subdomain", "CONNECT a.api.test:443 HTTP/1.1", std::nullopt},
                      HeadCase{"listed_in_capitals", "CONNECT upper.test:443 HTTP/1.1",
                               "upper.test"}),
    [](auto const& info) { return info.param.name; });

// The text is 42 bytes of head and 3 bytes after it, and it is cut at every place from 1 to 44.
// Cuts at 39, 40 and 41 fall inside the blank line, which the reader finds only because it
// searches again from 3 bytes before the new ones.
TEST(HeadReader, CompletesAtTheBlankLineWhereverTheReadsSplitIt) {
    std::string const text = "CONNECT api.test:443 HTTP/1.1\r\nHost: x\r\n\r\n\x16\x03\xff";
    for (std::size_t split = 1; split < text.size(); ++split) {
        SCOPED_TRACE(split);
        HeadReader reader;
        auto first = reader.add(std::string_view(text).substr(0, split));
        // The second part is added only when the first left the head incomplete, as a connection
        // would stop reading for the head once it has one.
        auto state = std::holds_alternative<HeadReader::More>(first)
                         ? reader.add(std::string_view(text).substr(split))
                         : first;
        auto const* head = std::get_if<Head>(&state);
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(head->head, "CONNECT api.test:443 HTTP/1.1\r\nHost: x\r\n\r\n");
        // Bytes after the head need not be text: a TLS ClientHello may follow at once. Those of
        // later reads stay in the connection for the relay.
        auto const head_bytes = text.size() - 3;
        // How much the reader has seen decides `early`. A cut at 41 needs both reads, so all 3
        // later bytes are in it; a cut at 42 completes at once with none; a cut at 43 completes
        // with one.
        auto const read = std::holds_alternative<HeadReader::More>(first) ? text.size() : split;
        EXPECT_EQ(head->early, text.substr(head_bytes, read - head_bytes));
    }
}

// The limit itself is still accepted: 8192 bytes without a blank line ask for more, and the 8193rd
// fails. The byte 0xff occurs in no UTF-8 text, so that head fails although its blank line is
// there. Two bare line feeds do not end a head; the reader goes on waiting, and only a time limit
// outside it can end such a request.
TEST(HeadReader, FailsPastTheLimitOrOnAHeadThatIsNotText) {
    HeadReader long_one;
    EXPECT_TRUE(std::holds_alternative<HeadReader::More>(long_one.add(std::string(8192, 'a'))));
    EXPECT_TRUE(std::holds_alternative<HeadReader::Failed>(long_one.add("a")));
    HeadReader not_text;
    EXPECT_TRUE(std::holds_alternative<HeadReader::Failed>(
        not_text.add("CONNECT api.test:443 HTTP/1.1\r\nX: \xff\r\n\r\n")));
    HeadReader bare;
    EXPECT_TRUE(std::holds_alternative<HeadReader::More>(bare.add("CONNECT a:443 HTTP/1.1\n\n")));
}

TEST(UpstreamAllowed, LeavesOutLoopbackUnspecifiedLinkLocalAndMulticast) {
    // The last two are IPv4 addresses mapped into IPv6. They must be judged by the IPv4 address
    // inside, or loopback could be reached by writing it in the longer form.
    for (auto text : {"127.0.0.1", "0.0.0.0", "169.254.1.1", "224.0.0.1", "::1", "::", "fe80::1",
                      "ff02::1", "::ffff:127.0.0.1", "::ffff:169.254.0.1"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(upstream_allowed(net::ip::make_address(text)));
    }
    for (auto text :
         {"93.184.216.34", "10.0.0.1", "192.168.1.1", "2001:db8::1", "::ffff:8.8.8.8"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(upstream_allowed(net::ip::make_address(text)));
    }
}

// Appends each log line to a string held jointly with the fixture: the logger owns the sink, and
// the fixture keeps its own pointer to read what was logged.
class StringSink final : public norvo_observe::Sink {
public:
    explicit StringSink(std::shared_ptr<std::string> out) : out_(std::move(out)) {}

    void write(std::string_view line) override { *out_ += line; }

private:
    std::shared_ptr<std::string> out_;
};

// A proxy on an io_context of its own thread; the test talks to it with blocking sockets.
class EgressTest : public ::testing::Test {
protected:
    net::io_context io;
    // Keeps `io.run()` from returning while there is nothing to do, as is the case between SetUp
    // and the first `start`.
    net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    // Moves only when a test advances it, so a time limit of seconds is tested without waiting for
    // it.
    gate::testing::ManualTimer timer;
    std::shared_ptr<std::string> log = std::make_shared<std::string>();

    // The logger is shared by the whole process, so it is reset before this test installs its own.
    // The thread starts last, once the logger is in place for whatever will run on `io`.
    void SetUp() override {
        norvo_observe::detail::reset_for_test();
        norvo_observe::Config config;
        config.filter = *norvo_observe::Filter::parse("norvo_machine::egress=info");
        config.sink = std::make_unique<StringSink>(log);
        ASSERT_TRUE(
            norvo_observe::install(std::make_unique<norvo_observe::Logger>(std::move(config))));
        thread = std::thread([this] { io.run(); });
    }

    // `stop` drops what is still pending on `io`, such as an upstream's accept, and `join` makes
    // sure that no handler is running when the logger and then the members go. The test's proxy is
    // a local of the test body and is gone by now.
    void TearDown() override {
        work.reset();
        io.stop();
        thread.join();
        norvo_observe::detail::reset_for_test();
    }

    // The list has "API.test" in capitals while the tests ask for "api.test", so they depend on
    // the folding in `Egress::start`. "localhost" is listed so that it gets past the list and is
    // left to the connector.
    std::pair<Egress, std::uint16_t> start(Connector connector, gate::Timer const& clock) {
        auto started = Egress::start({"API.test", "localhost"}, io.get_executor(),
                                     std::move(connector), clock);
        EXPECT_TRUE(started) << started.error();
        return std::move(*started);
    }

    // A connection to the proxy that gives up reading after 20 s rather than hang a test.
    static tcp::socket dial(net::io_context& client_io, std::uint16_t port) {
        tcp::socket socket(client_io);
        socket.connect({net::ip::address_v4::loopback(), port});
        timeval limit{.tv_sec = 20, .tv_usec = 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return socket;
    }

    // Everything the proxy sends until it closes.
    static std::string answer(tcp::socket& socket) {
        std::string out;
        boost::system::error_code ec;
        // The read into a growing buffer ends only with an error, and end of stream is one too, so
        // `ec` is not checked. The bytes that came before it are kept.
        net::read(socket, net::dynamic_buffer(out), ec);
        return out;
    }
};

// Connects every admitted host to `port` on 127.0.0.1.
Connector to_port(std::uint16_t port) {
    // The coroutine reads `port` from the lambda object, not from a copy in its own frame, so the
    // Connector must outlive each call until that call has finished. The host name is ignored. A
    // failed connect arrives in `ec` instead of being thrown and becomes "no upstream".
    return [port](std::string) -> net::awaitable<std::optional<tcp::socket>> {
        tcp::socket socket(co_await net::this_coro::executor);
        auto [ec] = co_await socket.async_connect({net::ip::address_v4::loopback(), port},
                                                  net::as_tuple(net::use_awaitable));
        if (ec) {
            co_return std::nullopt;
        }
        co_return std::optional<tcp::socket>(std::move(socket));
    };
}

TEST_F(EgressTest, AHeadTooLongIsABadRequestAtOnce) {
    // Nothing needs to listen on port 1: without a complete head there is no host to connect to.
    auto [egress, port] = start(to_port(1), timer);
    net::io_context client_io;
    auto socket = dial(client_io, port);
    // 9000 bytes without a blank line are past the limit of 8192. The manual timer is never
    // advanced here, so the answer cannot come from the time limit.
    net::write(socket, net::buffer(std::string(9000, 'a')));
    EXPECT_EQ(answer(socket), "HTTP/1.1 400 Bad Request\r\n\r\n");
}

TEST_F(EgressTest, AHeadWithBareLineFeedsIsABadRequestAfterTenSeconds) {
    auto [egress, port] = start(to_port(1), timer);
    net::io_context client_io;
    auto socket = dial(client_io, port);
    net::write(socket, net::buffer(std::string("CONNECT api.test:443 HTTP/1.1\n\n")));
    // The clock may move only once the proxy waits on it. A step made earlier would not count
    // towards the ten seconds, and the answer would not come after 9 s + 1 s.
    while (timer.waiting() == 0) {
        std::this_thread::yield();
    }
    timer.advance(9s);
    char byte = 0;
    // After 9 s the connection must be open and silent: a read that does not block gives -1 then,
    // but 0 if the proxy had closed and 1 if it had answered.
    EXPECT_EQ(::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT), -1);
    timer.advance(1s);
    EXPECT_EQ(answer(socket), "HTTP/1.1 400 Bad Request\r\n\r\n");
    EXPECT_EQ(egress.refused(), 1u);
}

TEST_F(EgressTest, ARequestForAnotherHostIsForbidden) {
    auto [egress, port] = start(to_port(1), timer);
    net::io_context client_io;
    auto socket = dial(client_io, port);
    net::write(socket, net::buffer(std::string("CONNECT other.test:443 HTTP/1.1\r\n\r\n")));
    // The head is well formed, so this is a 403 and not a 400; both count as refused.
    EXPECT_EQ(answer(socket), "HTTP/1.1 403 Forbidden\r\n\r\n");
    EXPECT_EQ(egress.refused(), 1u);
}

// A real client checks the whole path: curl sends CONNECT for api.test:443, the connector leads to
// the test server's own port, and TLS then runs between curl and the server. The certificate is
// issued for api.test by the test CA, which `--cacert` makes curl accept.
TEST_F(EgressTest, CurlFetchesThroughTheProxy) {
    norvo_machine::testing::TestCa ca;
    auto issued = ca.issue("DNS:api.test");
    norvo_machine::testing::HttpsTestServer server(&issued);
    server.reply_with(norvo_machine::testing::Reply{.body = "through the proxy"});
    auto [egress, port] = start(to_port(server.port()), gate::steady_timer());
    norvo_base::testing::TempDir dir;
    auto ca_file = dir.write("ca.pem", ca.certificate_pem());
    auto command = "curl -s --max-time 20 --proxy http://127.0.0.1:" + std::to_string(port) +
                   " --cacert " + ca_file.string() + " https://api.test/";
    std::string out;
    if (auto* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        // The pipe is read to its end before `pclose`, which then gives curl's exit status: 0 only
        // if the fetch worked.
        while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) {
            out.append(buffer, n);
        }
        EXPECT_EQ(::pclose(pipe), 0);
    }
    EXPECT_EQ(out, "through the proxy");
    EXPECT_EQ(egress.allowed(), 1u);
}

TEST_F(EgressTest, LocalhostIsNoUpstreamAndTheProxyGoesOnServing) {
    auto [egress, port] = start(internet_connector(), gate::steady_timer());
    net::io_context client_io;
    auto first = dial(client_io, port);
    net::write(first, net::buffer(std::string("CONNECT localhost:443 HTTP/1.1\r\n\r\n")));
    // The name is on the list and so is admitted, but it resolves to loopback addresses, which
    // `internet_connector` leaves out. With no address remaining the answer is 502, which is
    // counted neither as allowed nor as refused; the 1 below comes from the second request alone.
    EXPECT_EQ(answer(first), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
    auto second = dial(client_io, port);
    net::write(second, net::buffer(std::string("CONNECT api.test:80 HTTP/1.1\r\n\r\n")));
    EXPECT_EQ(answer(second), "HTTP/1.1 403 Forbidden\r\n\r\n");
    EXPECT_EQ(egress.refused(), 1u);
    EXPECT_EQ(egress.allowed(), 0u);
}

// Bytes that differ from one position to the next, so that a piece lost, repeated or moved
// shows.
std::string pattern(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // With seed 7 the first values are 7, 138 and 18. The first two terms alone would repeat
        // every 251 bytes; `i / 4093` shifts the sequence by one every 4093 bytes, so a piece
        // moved by a multiple of 251 shows as well.
        out[i] = static_cast<char>((i * 131 + seed + i / 4093) % 251);
    }
    return out;
}

TEST_F(EgressTest, ATunnelCarriesMegabytesEachWayIntact) {
    // An upstream that reads to the end, then answers with bytes of its own and closes.
    auto const up = pattern(6u << 20, 7);
    auto const down = pattern(5u << 20, 11);
    // What the upstream read, handed from the proxy's thread once it has answered.
    std::promise<std::string> read_up;
    auto got_up = read_up.get_future();
    tcp::acceptor upstream(io, {net::ip::address_v4::loopback(), 0});
    // The coroutine runs on the fixture's thread and uses `upstream`, `down` and `read_up` of this
    // test by reference, so the test waits for the promise before it ends.
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
            auto tok = net::as_tuple(net::use_awaitable);
            auto [ec, socket] = co_await upstream.async_accept(tok);
            std::string got;
            // Read to the end the proxy passes on, whatever ends it.
            co_await net::async_read(socket, net::dynamic_buffer(got), tok);
            co_await net::async_write(socket, net::buffer(down), tok);
            read_up.set_value(std::move(got));
        },
        net::detached);
    auto [egress, port] = start(to_port(upstream.local_endpoint().port()), timer);
    net::io_context client_io;
    auto socket = dial(client_io, port);
    net::write(socket, net::buffer(std::string("CONNECT api.test:443 HTTP/1.1\r\n\r\n")));
    // The status line and its blank line are exactly 39 bytes. Reading no more than that leaves
    // every tunnel byte in the socket for `answer`.
    std::string head(39, '\0');
    net::read(socket, net::buffer(head));
    ASSERT_EQ(head, "HTTP/1.1 200 Connection established\r\n\r\n");
    // In pieces of sizes that fill the relay's buffer at every size it takes, and others.
    std::size_t sent = 0;
    // These pieces add up to 463841 bytes; the write after the loop sends the other 5827615 of the
    // 6291456.
    for (std::size_t piece : {1u, 8191u, 8192u, 16384u, 65536u, 65537u, 300000u}) {
        net::write(socket, net::buffer(up.data() + sent, piece));
        sent += piece;
    }
    net::write(socket, net::buffer(up.data() + sent, up.size() - sent));
    // Closes only the sending side. The proxy must pass this end on and keep the other direction
    // open: the upstream answers only after its read has ended.
    socket.shutdown(tcp::socket::shutdown_send);
    auto const got_down = answer(socket);
    EXPECT_EQ(got_down.size(), down.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes; the size check
    // before it tells a loss from a change.
    EXPECT_TRUE(got_down == down);
    // The upstream has read to its end before it answered.
    ASSERT_EQ(got_up.wait_for(20s), std::future_status::ready);
    auto const upstream_got = got_up.get();
    EXPECT_EQ(upstream_got.size(), up.size());
    EXPECT_TRUE(upstream_got == up);
}

TEST_F(EgressTest, DroppingTheProxyClosesItsTunnelsAndFreesItsPort) {
    // An upstream that echoes what it gets.
    tcp::acceptor upstream(io, {net::ip::address_v4::loopback(), 0});
    net::co_spawn(
        io,
        [&upstream]() -> net::awaitable<void> {
            auto [ec, socket] = co_await upstream.async_accept(net::as_tuple(net::use_awaitable));
            std::array<char, 64> buffer{};
            for (;;) {
                auto [rec, n] = co_await socket.async_read_some(net::buffer(buffer),
                                                                net::as_tuple(net::use_awaitable));
                // The end of the stream arrives as an error too, so the echo ends when the proxy
                // closes its side.
                if (rec) {
                    co_return;
                }
                co_await net::async_write(socket, net::buffer(buffer.data(), n),
                                          net::as_tuple(net::use_awaitable));
            }
        },
        net::detached);
    // Held in an optional so that `reset` can destroy the proxy in the middle of the test, while
    // its tunnel is open.
    std::optional<std::pair<Egress, std::uint16_t>> proxy;
    proxy.emplace(start(to_port(upstream.local_endpoint().port()), timer));
    auto port = proxy->second;
    EXPECT_TRUE(exposures::own_ports().contains(port));
    net::io_context client_io;
    auto socket = dial(client_io, port);
    // The bytes after the head go upstream first.
    net::write(socket, net::buffer(std::string("CONNECT api.test:443 HTTP/1.1\r\n\r\nhello")));
    std::string got(39 + 5, '\0');
    net::read(socket, net::buffer(got));
    EXPECT_EQ(got, "HTTP/1.1 200 Connection established\r\n\r\nhello");
    proxy.reset();
    // The greeting and the echo were read in full above, so an empty answer means the tunnel
    // closed without another byte.
    EXPECT_EQ(answer(socket), "");
    EXPECT_FALSE(exposures::own_ports().contains(port));
    EXPECT_NE(log->find("egress proxy stopped"), std::string::npos) << *log;
    EXPECT_NE(log->find("allowed=1"), std::string::npos) << *log;
    socket.close();
    // The listener closes with the accept loop: connections are refused from then on.
    for (int attempt = 0;; ++attempt) {
        net::io_context probe;
        tcp::socket again(probe);
        boost::system::error_code ec;
        again.connect({net::ip::address_v4::loopback(), port}, ec);
        if (ec == net::error::connection_refused) {
            break;
        }
        // The accept loop ends on the other thread, possibly after the destructor has returned, so
        // the refusal is polled for: up to 2000 pauses of 5 ms, about 10 s.
        ASSERT_LT(attempt, 2000) << ec.message();
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace
}  // namespace norvo_machine::egress
