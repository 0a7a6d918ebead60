/*
 * Runs a CONNECT proxy on a loopback port that tunnels to allowed names only. Egress::start opens
 * the listener and spawns accept_loop, which spawns one connection task per client; serve then
 * reads the head, checks it, connects upstream and relays both ways until both directions end. The
 * tasks share one Shared object, and the token in it, raced against each wait for clients and each
 * connection, is how the Egress destructor stops them.
 */
#include "machine/egress/egress.hpp"

#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/lookups.hpp"
#include "machine/egress/admitted.hpp"
#include "machine/egress/head_reader.hpp"
#include "observe/log.hpp"

namespace norvo_machine::egress {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using net::ip::tcp;
using norvo_link::CancelToken;

namespace {

// Errors arrive as the first tuple element instead of being thrown, hence the ec checks after each
// await.
constexpr auto tok = net::as_tuple(net::use_awaitable);
constexpr std::string_view log_target = "norvo_machine::egress";
constexpr auto head_time = std::chrono::seconds{10};
constexpr auto upstream_time = std::chrono::seconds{10};
constexpr auto accept_pause = std::chrono::milliseconds{100};
// A relay's buffer starts small, as most tunnels carry little, and doubles while its reads
// fill it, up to the most: a bulk transfer then moves in few large reads and writes.
constexpr std::size_t relay_least_bytes = 8192;
constexpr std::size_t relay_most_bytes = 65536;
constexpr std::uint16_t upstream_port = 443;

constexpr std::string_view answer_200 = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::string_view answer_400 = "HTTP/1.1 400 Bad Request\r\n\r\n";
constexpr std::string_view answer_403 = "HTTP/1.1 403 Forbidden\r\n\r\n";
constexpr std::string_view answer_502 = "HTTP/1.1 502 Bad Gateway\r\n\r\n";

// What the proxy's tasks share.
struct Shared {
    std::vector<std::string> allowed;
    Connector connector;
    // Held by reference and used by detached tasks, so the timer must outlive them, not just the
    // call to start.
    gate::Timer const& timer;
    std::shared_ptr<Counts> counts;
    CancelToken token;
};

// Reads until the head is complete, in reads of at most 512 bytes. None on any failure.
net::awaitable<std::optional<Head>> read_head(tcp::socket& client) {
    HeadReader reader;
    std::array<char, head_read_bytes> chunk{};
    for (;;) {
        auto [ec, n] = co_await client.async_read_some(net::buffer(chunk), tok);
        if (ec || n == 0) {
            co_return std::nullopt;
        }
        // A result that is neither a Head nor Failed means more bytes are needed. There is no time
        // limit here; serve sets one by racing this coroutine with a timer.
        auto state = reader.add(std::string_view(chunk.data(), n));
        if (auto* head = std::get_if<Head>(&state)) {
            co_return std::move(*head);
        }
        if (std::holds_alternative<HeadReader::Failed>(state)) {
            co_return std::nullopt;
        }
    }
}

net::awaitable<bool> answer(tcp::socket& client, std::string_view text) {
    // async_write sends the whole text or reports an error. Only the 200 answer has its result
    // checked, since after the others the connection ends anyway.
    auto [ec, n] = co_await net::async_write(client, net::buffer(text), tok);
    co_return !ec;
}

// One direction of the tunnel; at its end the other side's sending is shut down. A failure
// closes both connections, which ends the other direction too.
net::awaitable<void> relay(tcp::socket& from, tcp::socket& to) {
    std::vector<char> buffer(relay_least_bytes);
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(net::buffer(buffer), tok);
        if (ec == net::error::eof) {
            boost::system::error_code ignored;
            // Only sending is shut down, so the peer can still finish its reply through the other
            // relay.
            to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        if (!ec) {
            // The write completes before the next read reuses the buffer, so a slow receiver also
            // slows the reading side.
            auto [wec, w] = co_await net::async_write(to, net::buffer(buffer.data(), n), tok);
            ec = wec;
        }
        if (ec) {
            boost::system::error_code ignored;
            from.close(ignored);
            to.close(ignored);
            co_return;
        }
        // Only a read that fills the buffer doubles it: 8192, 16384, 32768, then 65536, where
        // growth stops.
        if (n == buffer.size() && buffer.size() < relay_most_bytes) {
            // What it held is written: the larger one starts empty.
            buffer = std::vector<char>(buffer.size() * 2);
        }
    }
}

net::awaitable<void> serve(tcp::socket client, std::shared_ptr<Shared> shared) {
    // The first to finish wins and the other is cancelled: index 0 is the head reader, index 1 the
    // timer.
    auto reading = read_head(client) || shared->timer.sleep_for(head_time);
    auto read = co_await std::move(reading);
    // The index is tested first because std::get<0> throws when the timer won. A timeout and a
    // failed read are answered and counted alike.
    if (read.index() != 0 || !std::get<0>(read)) {
        co_await answer(client, answer_400);
        ++shared->counts->refused;
        co_return;
    }
    auto head = std::move(*std::get<0>(read));
    // The host is the matching entry of the list, not the client's spelling, and that is what the
    // connector receives.
    auto host = admitted(head.head, shared->allowed);
    if (!host) {
        NORVO_DEBUG(log_target, "egress refused", {"request", first_line(head.head)});
        co_await answer(client, answer_403);
        ++shared->counts->refused;
        co_return;
    }
    // One limit covers everything the connector does, here the name lookup and all connection
    // attempts together.
    auto connecting = shared->connector(*host) || shared->timer.sleep_for(upstream_time);
    auto connected = co_await std::move(connecting);
    if (connected.index() != 0 || !std::get<0>(connected)) {
        // A failed upstream adds to neither count: refused is for bad or unlisted requests,
        // allowed for tunnels whose 200 was sent.
        co_await answer(client, answer_502);
        co_return;
    }
    tcp::socket upstream = std::move(*std::get<0>(connected));
    // Sent only once upstream is connected, because after a 200 the client takes what follows as
    // tunnel data and a 502 could no longer be told.
    if (!co_await answer(client, answer_200)) {
        co_return;
    }
    ++shared->counts->allowed;
    // What the client sent after its head (a pipelined ClientHello) goes upstream first.
    if (!head.early.empty()) {
        // Must finish before the relays start: relay(client, upstream) writes to the same socket,
        // and later bytes could mix with these.
        auto [ec, n] = co_await net::async_write(upstream, net::buffer(head.early), tok);
        if (ec) {
            co_return;
        }
    }
    // Waits for both directions, so an end of data in one leaves the other running.
    auto both = relay(client, upstream) && relay(upstream, client);
    co_await std::move(both);
}

// Serves one connection until it ends or the proxy stops; both sockets close with it.
net::awaitable<void> connection(tcp::socket client, std::shared_ptr<Shared> shared) {
    // Copied out first, as shared is moved away in the very expression that waits on the token.
    auto token = shared->token;
    auto op = token.wait() || serve(std::move(client), std::move(shared));
    co_await std::move(op);
}

net::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                 std::shared_ptr<Shared> shared) {
    for (;;) {
        auto accepting = shared->token.wait() || acceptor->async_accept(tok);
        auto accepted = co_await std::move(accepting);
        // Here index 0 is the stop signal, the reverse of serve, where index 0 is the work.
        if (accepted.index() == 0) {
            break;
        }
        auto [ec, client] = std::move(std::get<1>(accepted));
        if (ec) {
            // Out of descriptors, say: wait a little rather than spin.
            auto pausing = shared->token.wait() || shared->timer.sleep_for(accept_pause);
            // The pause also races the token, so stopping need not wait for it to run out.
            co_await std::move(pausing);
            continue;
        }
        // A strand for each connection keeps its two relays from running at the same moment, while
        // separate connections may run in parallel.
        auto executor = net::make_strand(acceptor->get_executor());
        net::co_spawn(executor, connection(std::move(client), shared), net::detached);
    }
    boost::system::error_code ignored;
    acceptor->close(ignored);
}

constexpr auto lookup_timeout = std::chrono::seconds{15};

// Made outside the coroutine: GCC 12 miscompiles lambdas that capture by move inside one.
auto look_up_job(std::string host) {
    return [host = std::move(host)] { return norvo_base::look_up(host, upstream_port); };
}

net::awaitable<std::optional<tcp::socket>> connect_upstream(std::string host) {
    // Lookups have their own pool, each waited on for a bounded time: agent traffic with
    // names that hang cannot hold the threads every other request needs.
    auto found = co_await norvo_base::look_up_within(look_up_job(std::move(host)), lookup_timeout);
    if (!found || !*found) {
        co_return std::nullopt;
    }
    auto executor = co_await net::this_coro::executor;
    for (auto const& endpoint : **found) {
        // The check is on the looked-up address, the same one then connected to, so a listed name
        // that resolves to loopback is still not reached. Skipped and failed endpoints pass on to
        // the next.
        if (!upstream_allowed(endpoint.address())) {
            continue;
        }
        // Each attempt gets a fresh socket, and a failed one closes at the end of its turn.
        tcp::socket socket(executor);
        auto [ec] = co_await socket.async_connect(endpoint, tok);
        if (!ec) {
            co_return std::optional<tcp::socket>(std::move(socket));
        }
    }
    co_return std::nullopt;
}

}  // namespace

bool upstream_allowed(net::ip::address const& address) {
    auto a = address;
    // An IPv4 address in IPv6-mapped form is unwrapped first; otherwise a mapped loopback address
    // would be judged by the IPv6 tests and pass.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
    }
    if (a.is_v4()) {
        auto v4 = a.to_v4();
        auto first = v4.to_bytes();
        bool link_local = first[0] == 169 && first[1] == 254;
        return !v4.is_loopback() && !v4.is_unspecified() && !v4.is_multicast() && !link_local;
    }
    auto v6 = a.to_v6();
    return !v6.is_loopback() && !v6.is_unspecified() && !v6.is_multicast() && !v6.is_link_local();
}

Connector internet_connector() {
    return [](std::string host) { return connect_upstream(std::move(host)); };
}

std::expected<std::pair<Egress, std::uint16_t>, std::string> Egress::start(
    std::vector<std::string> allowed, net::any_io_executor executor, Connector connector,
    gate::Timer const& timer) {
    // admitted lower-cases only the requested host, so an entry left with capitals would never
    // match.
    for (auto& name : allowed) {
        for (auto& c : name) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
    }
    auto strand = net::make_strand(executor);
    auto acceptor = std::make_shared<tcp::acceptor>(strand);
    boost::system::error_code ec;
    // Port 0 lets the system choose a free port, which is read back after the bind and returned to
    // the caller.
    tcp::endpoint at(net::ip::address_v4::loopback(), 0);
    acceptor->open(at.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec keeps the first failure for the
    // message below.
    if (!ec) {
        acceptor->bind(at, ec);
    }
    if (!ec) {
        acceptor->listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return std::unexpected(ec.message());
    }
    auto port = acceptor->local_endpoint().port();
    auto counts = std::make_shared<Counts>();
    CancelToken token;
    auto shared = std::make_shared<Shared>(
        Shared{std::move(allowed), std::move(connector), timer, counts, token});
    net::co_spawn(strand, accept_loop(acceptor, shared), net::detached);
    NORVO_DEBUG(log_target, "egress proxy listening", {"port", port});
    Egress egress(std::move(token), std::move(counts), exposures::OwnPort::hold(port));
    return std::pair<Egress, std::uint16_t>(std::move(egress), port);
}

Egress::~Egress() {
    // A moved-from object has no counts and must not cancel: start itself moves its local Egress
    // into the result, and that local's destructor runs while the proxy goes on.
    if (!counts_) {
        return;
    }
    token_.cancel();
    // Cancelling does not wait for the tasks, so connections still winding down may change the
    // counts after they are logged.
    NORVO_INFO(log_target, "egress proxy stopped", {"allowed", counts_->allowed.load()},
               {"refused", counts_->refused.load()});
}

}  // namespace norvo_machine::egress
