#include "machine/link/websocket.hpp"

#include <functional>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/websocket/detail/frame.hpp>
#include <boost/beast/websocket/detail/mask.hpp>

#include "link/receive.hpp"
// The ledger's header needs the receive side's types complete.
#include "link/ledger.hpp"
#include "link/wake.hpp"
#include "machine/link/tests/support/fake_link_server.hpp"
#include "machine/tls/tests/support/tls_test_ca.hpp"

namespace norvo_machine::link {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using norvo_link::Frame;
using testing::FakeLinkServer;
using testing::Peer;
using testing::UpgradeAnswer;

void run(net::io_context& io, net::awaitable<void> body) {
    auto done = net::co_spawn(io, std::move(body), net::use_future);
    io.run();
    io.restart();
    done.get();
}

Frame text(std::string s) { return Frame{std::move(s)}; }

Frame binary(std::size_t n, std::uint8_t fill = 7) {
    return Frame{std::vector<std::uint8_t>(n, fill)};
}

std::string message_of(std::expected<Frame, CarrierError> const& r) {
    return r ? "frame" : r.error().message();
}

norvo_keystore::Material material(unsigned char fill) {
    std::array<std::byte, 32> bytes{};
    bytes.fill(std::byte{fill});
    return norvo_keystore::Material{bytes};
}

class WebSocketTest : public ::testing::Test {
protected:
    net::io_context io_;
};

// Returns once `go` fires.
net::awaitable<void> until(norvo_link::WakeList& go) {
    auto wake = norvo_link::Wake::make(co_await net::this_coro::executor);
    auto sub = go.subscribe(wake);
    co_await wake->wait();
}

// Returns after one turn of the context: a timer due at once completes after what is ready.
net::awaitable<void> ready_turn() {
    net::steady_timer now{co_await net::this_coro::executor, std::chrono::nanoseconds{0}};
    co_await now.async_wait(net::use_awaitable);
}

// Takes the link and reads nothing from it until `go` fires.
net::awaitable<void> silent_until(FakeLinkServer& server, norvo_link::WakeList& go) {
    auto peer = co_await server.accept();
    co_await until(go);
}

// What a sender met writing its messages: the failures' texts.
using Sending = std::function<net::awaitable<std::vector<std::string>>(Link&)>;

// Dials a server that reads `all` slowly, pinging before every `ping_every`th message, plainly
// and over TLS, and lets `send` write them while the link's reader answers the pings: the
// sender meets no failure, and the server gets every message whole and in order.
void expect_whole_in_order(net::io_context& io, std::vector<Frame> const& all,
                           std::size_t ping_every, Sending const& send) {
    norvo_machine::testing::TestCa ca;
    auto issued = ca.issue();
    std::vector<tls::CertificateDer> roots = {ca.certificate_der()};
    auto config = tls::client_config(roots);
    ASSERT_TRUE(config.has_value());
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "tls" : "plain");
        auto server = secure ? std::make_unique<FakeLinkServer>(
                                   io, testing::server_tls(issued.certificate_pem, issued.key_pem))
                             : std::make_unique<FakeLinkServer>(io);
        std::vector<Frame> server_got;
        std::vector<std::string> failures;
        auto server_side = [&]() -> net::awaitable<void> {
            auto peer = co_await server->accept();
            if (!peer) {
                co_return;
            }
            for (std::size_t i = 0; i < all.size(); ++i) {
                if (i % ping_every == 0) {
                    co_await peer->ping();
                }
                auto m = co_await peer->read();
                if (!m) {
                    co_return;
                }
                server_got.push_back(std::move(*m));
            }
            Frame done = text("done");
            co_await peer->send(done);
            co_await peer->read();
        };
        auto client_side = [&]() -> net::awaitable<void> {
            Dial d{.url = server->url()};
            if (secure) {
                d.tls = *config;
            }
            auto link = co_await dial(d);
            EXPECT_TRUE(link.has_value()) << (link ? "" : link.error().message());
            if (!link) {
                co_return;
            }
            auto reader = [&]() -> net::awaitable<void> {
                auto m = co_await link->recv->recv();
                EXPECT_EQ(message_of(m), "frame");
            };
            auto sender = [&]() -> net::awaitable<void> { failures = co_await send(*link); };
            co_await (reader() && sender());
            std::string none;
            co_await link->send->close(1000, none);
        };
        run(io, server_side() && client_side());
        EXPECT_TRUE(failures.empty()) << failures.front();
        ASSERT_EQ(server_got.size(), all.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
            EXPECT_TRUE(server_got[i] == all[i]) << "message " << i;
        }
    }
}

TEST_F(WebSocketTest, MovesTextAndBinaryMessagesBothWaysAndDropsPings) {
    FakeLinkServer server{io_};
    std::vector<Frame> got;
    std::vector<Frame> server_got;
    std::string closed_text, after_text;
    std::string host_header, protocol_header, key_header;
    bool signed_ok = false;
    auto id = identity::Identity::from_keys(material(1), material(2), material(3));
    std::string authority = "localhost:" + std::to_string(server.port());
    auto server_side = [&]() -> net::awaitable<void> {
        auto peer = co_await server.accept();
        EXPECT_TRUE(peer);
        host_header = std::string(peer->request[boost::beast::http::field::host]);
        protocol_header = std::string(peer->request["Sec-WebSocket-Protocol"]);
        key_header = std::string(peer->request["x-norvo-key"]);
        signed_ok = peer->signature_verifies();
        Frame hello = text("hello");
        co_await peer->send(hello);
        co_await peer->ping();
        Frame empty = binary(0);
        co_await peer->send(empty);
        co_await peer->ping();
        Frame after = text("after pings");
        co_await peer->send(after);
        for (int i = 0; i < 2; ++i) {
            auto m = co_await peer->read();
            if (m) {
                server_got.push_back(*m);
            }
        }
        std::string bye = "bye";
        co_await peer->close(4001, bye);
    };
    auto client_side = [&]() -> net::awaitable<void> {
        Dial d{.headers = auth_headers(id, authority, 1'700'000'000), .url = server.url()};
        auto link = co_await dial(d);
        EXPECT_TRUE(link.has_value()) << (link ? "" : link.error().message());
        if (!link) {
            co_return;
        }
        for (int i = 0; i < 3; ++i) {
            auto m = co_await link->recv->recv();
            if (m) {
                got.push_back(*m);
            }
        }
        Frame from = text("from machine");
        co_await link->send->send_frame(from);
        Frame bytes = binary(3, 9);
        co_await link->send->send_frame(bytes);
        closed_text = message_of(co_await link->recv->recv());
        after_text = message_of(co_await link->recv->recv());
    };
    run(io_, server_side() && client_side());
    EXPECT_EQ(host_header, "localhost:" + std::to_string(server.port()));
    EXPECT_EQ(protocol_header, "norvo.v1");
    EXPECT_EQ(key_header, id.public_key_text());
    EXPECT_TRUE(signed_ok);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], text("hello"));
    EXPECT_EQ(got[1], binary(0));
    EXPECT_EQ(got[2], text("after pings"));
    ASSERT_EQ(server_got.size(), 2u);
    EXPECT_EQ(server_got[0], text("from machine"));
    EXPECT_EQ(server_got[1], binary(3, 9));
    EXPECT_EQ(closed_text, "closed (4001: bye)");
    EXPECT_EQ(after_text, "closed without a goodbye");
}

struct RefusalCase {
    std::string name;
    UpgradeAnswer answer;
    std::uint16_t status;
    std::optional<std::string> location;
    std::optional<std::size_t> reason_bytes;
};

TEST_F(WebSocketTest, RefusedUpgradesCarryStatusLocationAndAJsonBody) {
    std::string body = R"({"error":{"code":"forbidden"}})";
    std::vector<RefusalCase> cases = {
        {"403 json",
         {403, {}, {{"Content-Type", "application/problem+json"}}, body},
         403,
         std::nullopt,
         body.size()},
        {"403 text",
         {403, {}, {{"Content-Type", "text/plain"}}, body},
         403,
         std::nullopt,
         std::nullopt},
        {"403 long json",
         {403, {}, {{"Content-Type", "application/json"}}, std::string(5000, 'x')},
         403,
         std::nullopt,
         4096},
        {"308",
         {308, {}, {{"Location", "wss://eu.example/ws/machine"}}, ""},
         308,
         "wss://eu.example/ws/machine",
         std::nullopt},
        {"401", {401, {}, {}, ""}, 401, std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLinkServer server{io_};
        std::optional<CarrierError> error;
        server.answer_with(c.answer);
        auto server_side = [&]() -> net::awaitable<void> { co_await server.accept(); };
        auto client_side = [&]() -> net::awaitable<void> {
            Dial d{.url = server.url()};
            auto link = co_await dial(d);
            if (!link) {
                error = link.error();
            }
        };
        run(io_, server_side() && client_side());
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind, CarrierErrorKind::refused);
        EXPECT_EQ(error->status, c.status);
        EXPECT_EQ(error->location, c.location);
        EXPECT_EQ(error->reason ? std::optional<std::size_t>(error->reason->size()) : std::nullopt,
                  c.reason_bytes);
        EXPECT_EQ(error->message(), "refused at connect (HTTP " + std::to_string(c.status) + ")");
    }
}

TEST_F(WebSocketTest, AServerThatDoesNotAgreeOnTheSubprotocolFailsTheDial) {
    for (std::optional<std::string> protocol :
         {std::optional<std::string>{}, std::optional<std::string>{"norvo.v2"}}) {
        SCOPED_TRACE(protocol.value_or("none"));
        FakeLinkServer server{io_};
        server.answer_with(UpgradeAnswer{.protocol = protocol});
        std::string error;
        auto server_side = [&]() -> net::awaitable<void> { co_await server.accept(); };
        auto client_side = [&]() -> net::awaitable<void> {
            Dial d{.url = server.url()};
            auto link = co_await dial(d);
            error = link ? "linked" : link.error().message();
        };
        run(io_, server_side() && client_side());
        EXPECT_EQ(error, "protocol: the server did not agree on norvo.v1");
    }
}

TEST_F(WebSocketTest, DialRefusesBadHeadersBeforeConnecting) {
    std::vector<std::pair<Dial, std::string>> cases = {
        {Dial{.headers = {{"bad name", "v"}}, .url = "ws://localhost:1/ws"},
         "protocol: invalid HTTP header name"},
        {Dial{.headers = {{"x-ok", "line\nbreak"}}, .url = "ws://localhost:1/ws"},
         "protocol: failed to parse header value"},
        {Dial{.url = "ws:///ws"}, "protocol: no host"},
    };
    for (auto& [d, text] : cases) {
        std::string error;
        run(io_, [&]() -> net::awaitable<void> {
            auto link = co_await dial(d);
            error = link ? "linked" : link.error().message();
        }());
        EXPECT_EQ(error, text);
    }
}

TEST_F(WebSocketTest, EndsAreReportedByHowTheServerLeft) {
    struct EndCase {
        std::string name;
        std::function<net::awaitable<void>(Peer&)> end;
        std::string text;
    };

    std::vector<EndCase> cases = {
        {"close 1000",
         [](Peer& p) -> net::awaitable<void> {
             std::string none;
             co_await p.close(1000, none);
         },
         "closed (1000)"},
        {"drop",
         [](Peer& p) -> net::awaitable<void> {
             p.drop();
             co_return;
         },
         "closed without a goodbye"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLinkServer server{io_};
        std::string result;
        auto server_side = [&]() -> net::awaitable<void> {
            auto peer = co_await server.accept();
            co_await c.end(*peer);
        };
        auto client_side = [&]() -> net::awaitable<void> {
            Dial d{.url = server.url()};
            auto link = co_await dial(d);
            if (link) {
                result = message_of(co_await link->recv->recv());
            }
        };
        run(io_, server_side() && client_side());
        EXPECT_EQ(result, c.text);
    }
}

TEST_F(WebSocketTest, MessagesUpTo16MiBAreReceivedAndLargerOnesRefused) {
    FakeLinkServer server{io_};
    std::optional<std::size_t> first;
    std::string second;
    auto server_side = [&]() -> net::awaitable<void> {
        auto peer = co_await server.accept();
        Frame largest = binary(max_message_bytes);
        co_await peer->send(largest);
        Frame too_large = binary(max_message_bytes + 1);
        co_await peer->send(too_large);
        co_await peer->read();
    };
    auto client_side = [&]() -> net::awaitable<void> {
        Dial d{.url = server.url()};
        auto link = co_await dial(d);
        if (!link) {
            co_return;
        }
        auto m = co_await link->recv->recv();
        if (m) {
            first = std::get<std::vector<std::uint8_t>>(*m).size();
        }
        auto big = co_await link->recv->recv();
        EXPECT_FALSE(big.has_value());
        if (!big) {
            EXPECT_EQ(big.error().kind, CarrierErrorKind::protocol);
            second = big.error().message();
        }
    };
    run(io_, server_side() && client_side());
    EXPECT_EQ(first, max_message_bytes);
    EXPECT_FALSE(second.empty());
}

TEST_F(WebSocketTest, ACancelledReceiveLosesNoMessageAndCloseSendsTheCode) {
    FakeLinkServer server{io_};
    std::optional<Frame> got;
    bool timer_won = false;
    std::optional<std::uint16_t> server_saw;
    std::string send_after_close;
    auto server_side = [&]() -> net::awaitable<void> {
        auto peer = co_await server.accept();
        // Nothing is sent until the machine's cancelled receive is over.
        co_await peer->read();
        Frame late = text("late");
        co_await peer->send(late);
        co_await peer->read();
        server_saw = peer->closed_with;
    };
    auto client_side = [&]() -> net::awaitable<void> {
        Dial d{.url = server.url()};
        auto link = co_await dial(d);
        if (!link) {
            co_return;
        }
        net::steady_timer now{co_await net::this_coro::executor, std::chrono::nanoseconds{0}};
        auto raced = co_await (link->recv->recv() || now.async_wait(net::use_awaitable));
        timer_won = raced.index() == 1;
        Frame go = text("go");
        co_await link->send->send_frame(go);
        auto m = co_await link->recv->recv();
        if (m) {
            got = *m;
        }
        std::string none;
        auto closed = co_await link->send->close(1000, none);
        EXPECT_TRUE(closed.has_value()) << (closed ? "" : closed.error().message());
        Frame too_late = text("too late");
        auto sent = co_await link->send->send_frame(too_late);
        send_after_close = sent ? std::string("sent") : sent.error().message();
    };
    run(io_, server_side() && client_side());
    EXPECT_TRUE(timer_won);
    EXPECT_EQ(got, text("late"));
    EXPECT_EQ(server_saw, 1000);
    EXPECT_EQ(send_after_close, "closed without a goodbye");
}

// A message far larger than the loopback's buffers, so that its write waits for the server.
constexpr std::size_t stuck_bytes = 48u << 20;

TEST_F(WebSocketTest, ASendUnderASlotIsAbandonedByThatSlotAndNotByItsAwaiter) {
    FakeLinkServer server{io_};
    norvo_link::WakeList go;
    std::optional<Frame> server_got;
    std::optional<std::expected<void, norvo_link::CarrierError>> kept;
    std::optional<std::expected<void, norvo_link::CarrierError>> abandoned;
    auto server_side = [&]() -> net::awaitable<void> {
        auto peer = co_await server.accept();
        // Reads only once the client has cancelled its own wait on the first send.
        auto wake = norvo_link::Wake::make(co_await net::this_coro::executor);
        auto sub = go.subscribe(wake);
        co_await wake->wait();
        if (auto f = co_await peer->read()) {
            server_got = std::move(*f);
        }
        // The second send is never read.
        co_await wake->wait();
    };
    auto client_side = [&]() -> net::awaitable<void> {
        Dial d{.url = server.url()};
        auto link = co_await dial(d);
        if (!link) {
            co_return;
        }
        // The awaiter's own cancellation (the race's loser) leaves the write going on.
        net::cancellation_signal never;
        auto send_kept = [&]() -> net::awaitable<void> {
            kept = co_await link->send->send_under(binary(stuck_bytes, 1), never.slot());
        };
        auto let_read = [&]() -> net::awaitable<void> {
            co_await ready_turn();
            go.fire_all();
        };
        co_await (send_kept() || let_read());
        // Its slot ends it, with the server reading nothing.
        net::cancellation_signal stop;
        auto send_abandoned = [&]() -> net::awaitable<void> {
            abandoned = co_await link->send->send_under(binary(stuck_bytes, 2), stop.slot());
        };
        auto cancel = [&]() -> net::awaitable<void> {
            co_await ready_turn();
            stop.emit(net::cancellation_type::terminal);
        };
        co_await (send_abandoned() && cancel());
        go.fire_all();
    };
    run(io_, server_side() && client_side());
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->has_value()) << kept->error().message();
    ASSERT_TRUE(server_got);
    EXPECT_EQ(*server_got, binary(stuck_bytes, 1));
    ASSERT_TRUE(abandoned);
    EXPECT_FALSE(abandoned->has_value());
}

// Small messages sent one after another under a slot, more than the sockets hold, while the
// server reads slowly and pings: each send completes once its message is written, and the
// server gets them whole and in order beside the pongs, over both streams.
TEST_F(WebSocketTest, SmallSendsUnderASlotWaitForRoomAndArriveWholeInOrder) {
    std::vector<Frame> all;
    for (std::size_t i = 0; i < 1000; ++i) {
        std::size_t const sizes[] = {1, 200, 4'000, 30'000, 65'536};
        auto const size = sizes[i % 5];
        all.push_back(i % 2 == 0 ? text(std::string(size, static_cast<char>('a' + i % 26)))
                                 : binary(size, static_cast<std::uint8_t>(i)));
    }
    expect_whole_in_order(io_, all, 7, [&](Link& link) -> net::awaitable<std::vector<std::string>> {
        std::vector<std::string> failures;
        net::cancellation_signal never;
        for (auto const& f : all) {
            auto sent = co_await link.send->send_under(f, never.slot());
            if (!sent) {
                failures.push_back(sent.error().message());
            }
        }
        co_return failures;
    });
}

// The writer's sends, whose messages go to the socket at once when nothing else is being
// written: sizes around the steps of the WebSocket header's length, a stream's whole data frame
// (its 18-byte header and 64 KiB), and messages longer than one write of the socket or than
// the carrier's write buffer. What the socket does not take at once is written after it, before
// the next message and around the pongs.
TEST_F(WebSocketTest, SendsOfEverySizeArriveWholeAndInOrderBesidePongs) {
    std::size_t const sizes[] = {1,      125,    126,    65'535,  65'536,
                                 65'537, 65'554, 65'572, 131'090, 200'000};
    std::vector<Frame> all;
    for (std::size_t i = 0; i < 200; ++i) {
        auto const size = sizes[i % std::size(sizes)];
        all.push_back(i % 3 == 0 ? text(std::string(size, static_cast<char>('a' + i % 26)))
                                 : binary(size, static_cast<std::uint8_t>(i)));
    }
    expect_whole_in_order(io_, all, 5, [&](Link& link) -> net::awaitable<std::vector<std::string>> {
        std::vector<std::string> failures;
        for (auto const& f : all) {
            auto sent = co_await link.send->send(f);
            if (!sent) {
                failures.push_back(sent.error().message());
            }
        }
        co_return failures;
    });
}

// The head and masking of a message written at once are what the WebSocket's own writer makes
// of the same message and key: sizes around the length's steps, both kinds, keys whose bytes
// differ and keys with the top bits set.
TEST(ClientFrames, AreFramedAndMaskedAsTheWebSocketItselfDoes) {
    namespace wsd = boost::beast::websocket::detail;
    std::size_t const sizes[] = {0,   1,      3,      4,      7,      8,      9,      125,    126,
                                 127, 65'535, 65'536, 65'537, 65'554, 65'572, 70'001, 131'090};
    std::uint32_t const keys[] = {0x0403'0201, 0xffff'ffff, 0x8000'0001, 0x1234'5678};
    for (bool text : {false, true}) {
        for (auto size : sizes) {
            for (auto key : keys) {
                SCOPED_TRACE(::testing::Message() << (text ? "text" : "binary") << ", size " << size
                                                  << ", key " << std::hex << key);
                wsd::frame_header fh{};
                fh.op = text ? wsd::opcode::text : wsd::opcode::binary;
                fh.fin = true;
                fh.mask = true;
                fh.len = size;
                fh.key = key;
                boost::beast::flat_static_buffer<detail::client_head_most> theirs;
                wsd::write(theirs, fh);
                detail::MaskKey const bytes_of_key{
                    static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(key >> 8),
                    static_cast<std::uint8_t>(key >> 16), static_cast<std::uint8_t>(key >> 24)};
                std::array<std::uint8_t, detail::client_head_most> ours{};
                auto const n = detail::client_frame_head(ours, text, size, bytes_of_key);
                auto const* their_head = static_cast<std::uint8_t const*>(theirs.data().data());
                EXPECT_EQ(std::vector<std::uint8_t>(ours.begin(), ours.begin() + n),
                          std::vector<std::uint8_t>(their_head, their_head + theirs.size()));

                std::vector<std::uint8_t> payload(size);
                for (std::size_t i = 0; i < size; ++i) {
                    payload[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
                }
                auto masked = payload;
                wsd::prepared_key prepared;
                wsd::prepare_key(prepared, key);
                wsd::mask_inplace(boost::asio::buffer(masked), prepared);
                auto mine = payload;
                detail::mask(mine, bytes_of_key);
                EXPECT_EQ(mine, masked);
            }
        }
    }
}

// A send left waiting for room is ended by its slot, and the next send fails as it does after
// an abandoned send, whether the messages are small or large.
TEST_F(WebSocketTest, ASendWaitingForRoomIsAbandonedAlikeForSmallAndLargeMessages) {
    struct Outcome {
        std::size_t sent = 0;
        std::string abandoned;
        std::string next;
    };

    std::vector<Outcome> outcomes;
    for (std::size_t size : {std::size_t{60'000}, stuck_bytes}) {
        SCOPED_TRACE(size);
        FakeLinkServer server{io_};
        norvo_link::WakeList go;
        Outcome out;
        auto client_side = [&]() -> net::awaitable<void> {
            Dial d{.url = server.url()};
            auto link = co_await dial(d);
            if (!link) {
                co_return;
            }
            // Sends until one is still waiting for room once a ready timer has run, then ends
            // that one.
            for (bool waiting = false; !waiting;) {
                net::cancellation_signal stop;
                std::optional<std::expected<void, norvo_link::CarrierError>> sent;
                auto send = [&]() -> net::awaitable<void> {
                    sent = co_await link->send->send_under(binary(size, 3), stop.slot());
                };
                auto cancel = [&]() -> net::awaitable<void> {
                    co_await ready_turn();
                    if (!sent) {
                        waiting = true;
                        stop.emit(net::cancellation_type::terminal);
                    }
                };
                co_await (send() && cancel());
                if (!waiting) {
                    EXPECT_TRUE(sent && sent->has_value());
                    ++out.sent;
                    continue;
                }
                out.abandoned = *sent ? std::string("sent") : (*sent).error().message();
            }
            auto next = co_await link->send->send(text("after"));
            out.next = next ? std::string("sent") : next.error().message();
            go.fire_all();
        };
        run(io_, silent_until(server, go) && client_side());
        outcomes.push_back(std::move(out));
    }
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_GT(outcomes[0].sent, 0u);
    EXPECT_NE(outcomes[0].abandoned, "sent");
    EXPECT_EQ(outcomes[0].abandoned, outcomes[1].abandoned);
    EXPECT_NE(outcomes[0].next, "sent");
    EXPECT_EQ(outcomes[0].next, outcomes[1].next);
}

// A run left waiting for room ends, having taken fewer messages than it was given, once the
// coroutine that awaits it is cancelled.
TEST_F(WebSocketTest, ARunWaitingForRoomEndsWhenItsAwaiterIsCancelled) {
    FakeLinkServer server{io_};
    norvo_link::WakeList go;
    std::optional<norvo_link::SentAll> ended;
    constexpr std::size_t count = 400;
    auto client_side = [&]() -> net::awaitable<void> {
        Dial d{.url = server.url()};
        auto link = co_await dial(d);
        if (!link) {
            co_return;
        }
        auto executor = co_await net::this_coro::executor;
        auto done = norvo_link::Wake::make(executor);
        std::vector<Frame> frames;
        for (std::size_t i = 0; i < count; ++i) {
            frames.push_back(binary(60'000, static_cast<std::uint8_t>(i)));
        }
        net::cancellation_signal stop;
        auto send = [&](std::vector<Frame> run) -> net::awaitable<void> {
            ended = co_await link->send->send_all(std::move(run));
            done->fire();
        };
        net::co_spawn(executor, send(std::move(frames)),
                      net::bind_cancellation_slot(stop.slot(), net::detached));
        // Each turn lets the run write at most one held run of 64 KiB: after these, more than
        // the sockets hold was offered, and the run waits for room.
        for (std::size_t turn = 0; turn < count && !ended; ++turn) {
            co_await ready_turn();
        }
        EXPECT_FALSE(ended.has_value()) << "the run did not wait for room";
        stop.emit(net::cancellation_type::terminal);
        co_await done->wait();
        go.fire_all();
    };
    run(io_, silent_until(server, go) && client_side());
    ASSERT_TRUE(ended.has_value());
    EXPECT_LT(ended->taken, count);
    EXPECT_FALSE(ended->result.has_value());
}

TEST_F(WebSocketTest, ReceivesRacedAgainstReadyTimersLoseNoMessage) {
    FakeLinkServer server{io_};
    constexpr int count = 300;
    std::vector<std::string> got;
    int timer_wins = 0;
    auto server_side = [&]() -> net::awaitable<void> {
        auto peer = co_await server.accept();
        for (int i = 0; i < count; ++i) {
            Frame f = text(std::to_string(i));
            co_await peer->send(f);
        }
        co_await peer->read();
    };
    auto client_side = [&]() -> net::awaitable<void> {
        Dial d{.url = server.url()};
        auto link = co_await dial(d);
        if (!link) {
            co_return;
        }
        auto ex = co_await net::this_coro::executor;
        // A lost message leaves only timer wins: the turns are bounded so the test then fails.
        for (int turns = 0; got.size() < count && turns < 100 * count; ++turns) {
            // A timer already due completes beside the receive, often in the same turn.
            net::steady_timer now{ex, std::chrono::nanoseconds{0}};
            auto raced = co_await (link->recv->recv() || now.async_wait(net::use_awaitable));
            if (raced.index() == 1) {
                ++timer_wins;
                continue;
            }
            auto& m = std::get<0>(raced);
            if (!m) {
                ADD_FAILURE() << m.error().message();
                break;
            }
            got.push_back(std::get<std::string>(*m));
        }
        std::string none;
        co_await link->send->close(1000, none);
    };
    run(io_, server_side() && client_side());
    ASSERT_EQ(got.size(), std::size_t{count});
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(got[i], std::to_string(i));
    }
    EXPECT_GT(timer_wins, 0);
}

TEST_F(WebSocketTest, DialsOverTlsWithTheTestAuthority) {
    norvo_machine::testing::TestCa ca;
    auto issued = ca.issue();
    FakeLinkServer server{io_, testing::server_tls(issued.certificate_pem, issued.key_pem)};
    std::vector<tls::CertificateDer> roots = {ca.certificate_der()};
    auto config = tls::client_config(roots);
    ASSERT_TRUE(config.has_value());
    std::optional<Frame> got;
    auto server_side = [&]() -> net::awaitable<void> {
        auto peer = co_await server.accept();
        if (peer) {
            Frame over = text("over tls");
            co_await peer->send(over);
            co_await peer->read();
        }
    };
    auto client_side = [&]() -> net::awaitable<void> {
        Dial d{.url = server.url(), .tls = *config};
        auto link = co_await dial(d);
        EXPECT_TRUE(link.has_value()) << (link ? "" : link.error().message());
        if (!link) {
            co_return;
        }
        auto m = co_await link->recv->recv();
        if (m) {
            got = *m;
        }
        std::string none;
        co_await link->send->close(1000, none);
    };
    run(io_, server_side() && client_side());
    EXPECT_EQ(got, text("over tls"));
}

// Runs of messages of every size, with the server pinging between its reads so that pongs are
// written while runs are held and written: every message arrives whole and in order.
TEST_F(WebSocketTest, RunsOfMessagesArriveWholeAndInOrderBesidePongs) {
    std::vector<std::vector<Frame>> runs;
    std::vector<Frame> all;
    for (std::size_t r = 0; r < 24; ++r) {
        std::vector<Frame> run_frames;
        for (std::size_t i = 0; i < 2 + r % 9; ++i) {
            auto const n = (r * 31 + i * 7) % 5;
            std::size_t const sizes[] = {0, 17, 900, 20'000, 70'000};
            auto const size = sizes[n];
            Frame f = i % 2 == 0 ? text(std::string(size, static_cast<char>('a' + (r + i) % 26)))
                                 : binary(size, static_cast<std::uint8_t>(r * 16 + i));
            run_frames.push_back(f);
            all.push_back(std::move(f));
        }
        runs.push_back(std::move(run_frames));
    }
    std::vector<std::size_t> taken;
    expect_whole_in_order(io_, all, 5, [&](Link& link) -> net::awaitable<std::vector<std::string>> {
        std::vector<std::string> failures;
        taken.clear();
        for (auto const& r : runs) {
            auto sent = co_await link.send->send_all(r);
            taken.push_back(sent.taken);
            if (!sent.result) {
                failures.push_back(sent.result.error().message());
            }
        }
        // Every run is taken whole.
        EXPECT_EQ(taken.size(), runs.size());
        for (std::size_t r = 0; r < runs.size() && r < taken.size(); ++r) {
            EXPECT_EQ(taken[r], runs[r].size()) << "run " << r;
        }
        co_return failures;
    });
}

// A run that fails is reported as one message would be, and takes nothing after the failure.
TEST_F(WebSocketTest, ARunThatFailsIsReportedAsOneMessageIs) {
    // After the server left and the end was read: refused before any write.
    std::vector<std::string> refused;
    std::size_t refused_taken = 99;
    for (bool as_run : {false, true}) {
        FakeLinkServer server{io_};
        auto server_side = [&]() -> net::awaitable<void> {
            auto peer = co_await server.accept();
            if (peer) {
                peer->drop();
            }
        };
        auto client_side = [&]() -> net::awaitable<void> {
            Dial d{.url = server.url()};
            auto link = co_await dial(d);
            if (!link) {
                co_return;
            }
            EXPECT_EQ(message_of(co_await link->recv->recv()), "closed without a goodbye");
            if (as_run) {
                std::vector<Frame> frames;
                frames.push_back(text("a"));
                frames.push_back(binary(3));
                frames.push_back(text("c"));
                auto sent = co_await link->send->send_all(std::move(frames));
                refused_taken = sent.taken;
                refused.push_back(sent.result ? std::string("sent")
                                              : sent.result.error().message());
            } else {
                auto sent = co_await link->send->send(text("a"));
                refused.push_back(sent ? std::string("sent") : sent.error().message());
            }
        };
        run(io_, server_side() && client_side());
    }
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_NE(refused[0], "sent");
    EXPECT_EQ(refused[1], refused[0]);
    EXPECT_EQ(refused_taken, 0u);

    // The server gone without the end read: a later write fails at the socket, the messages
    // of the runs before it were taken whole, and the next send fails as it does after a
    // failed single send.
    std::vector<std::string> after;
    enum class Way { single, run, under_slot };
    for (Way way : {Way::single, Way::run, Way::under_slot}) {
        SCOPED_TRACE(way == Way::run      ? "runs"
                     : way == Way::single ? "single sends"
                                          : "under a slot");
        FakeLinkServer server{io_};
        std::optional<norvo_link::SentAll> failed;
        auto server_side = [&]() -> net::awaitable<void> {
            auto peer = co_await server.accept();
            if (peer) {
                peer->drop();
            }
        };
        auto client_side = [&]() -> net::awaitable<void> {
            Dial d{.url = server.url()};
            auto link = co_await dial(d);
            if (!link) {
                co_return;
            }
            for (int turn = 0; turn < 4000 && !failed; ++turn) {
                std::vector<Frame> frames;
                frames.push_back(text(std::string(1000, 'x')));
                frames.push_back(binary(500));
                frames.push_back(text(std::string(3000, 'y')));
                norvo_link::SentAll sent;
                if (way == Way::run) {
                    sent = co_await link->send->send_all(std::move(frames));
                } else if (way == Way::single) {
                    sent.result = co_await link->send->send(std::move(frames[0]));
                    sent.taken = sent.result ? 3 : 0;
                } else {
                    net::cancellation_signal never;
                    sent.result =
                        co_await link->send->send_under(std::move(frames[0]), never.slot());
                    sent.taken = sent.result ? 3 : 0;
                }
                if (!sent.result) {
                    failed = std::move(sent);
                } else {
                    EXPECT_EQ(sent.taken, 3u);
                }
            }
            auto next = co_await link->send->send(text("after"));
            after.push_back(next ? std::string("sent") : next.error().message());
        };
        run(io_, server_side() && client_side());
        ASSERT_TRUE(failed.has_value()) << "no write failed";
        EXPECT_LT(failed->taken, 3u);
        EXPECT_FALSE(failed->result.error().message().empty());
    }
    ASSERT_EQ(after.size(), 3u);
    EXPECT_NE(after[0], "sent");
    EXPECT_EQ(after[1], after[0]);
    EXPECT_EQ(after[2], after[0]);
}

// One unmasked frame as a server writes it, declaring `declared` bytes when given.
std::string frame_bytes(unsigned opcode, std::string_view payload,
                        std::optional<std::uint64_t> declared = std::nullopt) {
    std::string out(1, static_cast<char>(0x80 | opcode));
    auto const n = declared.value_or(payload.size());
    if (n < 126) {
        out += static_cast<char>(n);
    } else if (n < 65536) {
        out += static_cast<char>(126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xff);
    } else {
        out += static_cast<char>(127);
        for (int i = 7; i >= 0; --i) {
            out += static_cast<char>((n >> (8 * i)) & 0xff);
        }
    }
    out += payload;
    return out;
}

std::string text_frame(std::string_view s) { return frame_bytes(0x1, s); }

std::string close_frame(std::uint16_t code, std::string_view reason) {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    payload += reason;
    return frame_bytes(0x8, payload);
}

std::string outcome(std::expected<Frame, CarrierError> const& r) {
    if (!r) {
        return r.error().kind == CarrierErrorKind::protocol ? "protocol" : r.error().message();
    }
    if (auto const* t = std::get_if<std::string>(&*r)) {
        return *t;
    }
    return "binary " + std::to_string(std::get<std::vector<std::uint8_t>>(*r).size());
}

std::string many_texts(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += text_frame(std::string(90, 'a' + i % 26) + std::to_string(i));
    }
    return out;
}

std::vector<std::string> many_outcomes(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(std::string(90, 'a' + i % 26) + std::to_string(i));
    }
    return out;
}

// A frame the machine refuses is answered with a close; a server that then neither answers nor
// ends the connection does not hold the receive: it fails with the protocol error soon, plainly
// and over TLS.
TEST_F(WebSocketTest, ARefusedFrameEndsTheReceiveWhenTheServerStaysSilent) {
    struct RefusedCase {
        std::string name;
        std::string bytes;
    };

    std::string fragmented_ping = frame_bytes(0x9, "p");
    fragmented_ping[0] = static_cast<char>(0x09);  // FIN clear: a control frame in pieces
    std::vector<RefusedCase> cases = {
        {"a fragmented ping", fragmented_ping},
        {"a ping of 200 bytes", frame_bytes(0x9, std::string(200, 'p'))},
        {"text that is not UTF-8", frame_bytes(0x1, "\xff")},
    };
    norvo_machine::testing::TestCa ca;
    auto issued = ca.issue();
    std::vector<tls::CertificateDer> roots = {ca.certificate_der()};
    auto config = tls::client_config(roots);
    ASSERT_TRUE(config.has_value());
    for (auto const& c : cases) {
        for (bool secure : {false, true}) {
            SCOPED_TRACE(c.name + (secure ? " over tls" : ""));
            FakeLinkServer server{
                io_,
                secure ? testing::server_tls(issued.certificate_pem, issued.key_pem) : nullptr};
            norvo_link::WakeList go;
            std::string result = "no answer";
            auto server_side = [&]() -> net::awaitable<void> {
                auto peer = co_await server.accept();
                if (!peer) {
                    co_return;
                }
                co_await peer->send_raw(c.bytes);
                // Silent and open until the machine has its answer.
                co_await until(go);
            };
            auto client_side = [&]() -> net::awaitable<void> {
                Dial d{.url = server.url()};
                if (secure) {
                    d.tls = *config;
                }
                auto link = co_await dial(d);
                if (link) {
                    result = outcome(co_await link->recv->recv());
                }
                go.fire_all();
            };
            // Far longer than the bound, far shorter than never: without the bound the
            // receive waits for the server for good.
            auto guard = [&]() -> net::awaitable<void> {
                net::steady_timer t{io_, std::chrono::seconds{60}};
                co_await t.async_wait(net::use_awaitable);
            };
            auto bounded = [&]() -> net::awaitable<void> {
                co_await ((server_side() && client_side()) || guard());
            };
            run(io_, bounded());
            EXPECT_EQ(result, "protocol");
        }
    }
}

struct TogetherCase {
    std::string name;
    // Each written at once; the next once the machine took a turn's messages.
    std::vector<std::string> writes;
    // What the polls of each turn take, a turn being the polls after one wake-up.
    std::vector<std::vector<std::string>> turns;
    // Over TLS too. A close written raw is unknown to the server's own WebSocket, which then
    // answers the machine's close with one of its own after TLS's close notify.
    bool over_tls = true;
};

std::vector<TogetherCase> together_cases() {
    auto const b = text_frame("b");
    auto const big = frame_bytes(0x2, std::string(3000, 'z'));
    return {
        {"SeveralInOneWrite", {text_frame("a") + b + text_frame("c")}, {{"a", "b", "c"}}},
        // 40 messages are more than one read of the WebSocket's 1,536-byte buffer.
        {"MoreThanOneReadOfTheBuffer", {many_texts(40)}, {many_outcomes(40)}},
        {"AMessageSplitAcrossWrites",
         {text_frame("a") + b.substr(0, 1), b.substr(1) + text_frame("c")},
         {{"a"}, {"b", "c"}}},
        {"ALargerMessageSplitMidPayload",
         {text_frame("a") + big.substr(0, 1000), big.substr(1000) + text_frame("c")},
         {{"a"}, {"binary 3000", "c"}}},
        {"PingsWithinAreAnswered",
         {text_frame("a") + frame_bytes(0x9, "p") + text_frame("b") + frame_bytes(0x9, "")},
         {{"a", "b"}}},
        {"ACloseFrameWithin",
         {text_frame("a") + b + close_frame(4001, "bye") + text_frame("after")},
         {{"a", "b", "closed (4001: bye)"}},
         false},
        // The size cap refuses a message by its declared length.
        {"ACapHitWithin",
         {text_frame("a") + b + frame_bytes(0x2, "", max_message_bytes + 1)},
         {{"a", "b", "protocol"}},
         false},
    };
}

// Writes each of `writes` at once, the next once the machine took a turn's messages, and
// returns what the polls of each turn took (a turn being the polls after one wake-up), until
// `count` were taken or the carrier ended.
std::vector<std::vector<std::string>> turns_of(std::vector<std::string> const& writes,
                                               std::size_t count, bool secure = false) {
    net::io_context io;
    norvo_machine::testing::TestCa ca;
    auto issued = ca.issue();
    std::vector<tls::CertificateDer> roots = {ca.certificate_der()};
    auto config = tls::client_config(roots);
    if (!config) {
        ADD_FAILURE() << "no client TLS configuration";
        return {};
    }
    FakeLinkServer server{
        io, secure ? testing::server_tls(issued.certificate_pem, issued.key_pem) : nullptr};
    std::vector<std::vector<std::string>> turns;
    auto server_side = [&]() -> net::awaitable<void> {
        auto peer = co_await server.accept();
        if (!peer) {
            co_return;
        }
        for (auto const& w : writes) {
            co_await peer->send_raw(w);
            // The machine says when it took a turn.
            if (!co_await peer->read()) {
                co_return;
            }
        }
        // Until the machine closes: leaving with its messages unread would reset the
        // connection, and what it had not read yet would be lost.
        while (co_await peer->read()) {
        }
    };
    auto client_side = [&]() -> net::awaitable<void> {
        Dial d{.url = server.url()};
        if (secure) {
            d.tls = *config;
        }
        auto link = co_await dial(d);
        if (!link) {
            ADD_FAILURE() << link.error().message();
            co_return;
        }
        auto ex = co_await net::this_coro::executor;
        auto wake = norvo_link::Wake::make(ex);
        std::size_t taken = 0;
        bool ended = false;
        while (!ended && taken < count) {
            std::vector<std::string> turn;
            while (auto got = link->recv->poll(wake)) {
                turn.push_back(outcome(*got));
                if (!*got) {
                    ended = true;
                    break;
                }
            }
            if (turn.empty()) {
                // Bounded so that a message never handed over fails the test.
                net::steady_timer bound{ex, std::chrono::seconds{60}};
                auto raced = co_await (wake->wait() || bound.async_wait(net::use_awaitable));
                if (raced.index() == 1) {
                    ADD_FAILURE() << "no wake-up after " << taken << " messages";
                    break;
                }
                continue;
            }
            taken += turn.size();
            turns.push_back(std::move(turn));
            if (!ended) {
                co_await link->send->send_frame(text("next"));
            }
        }
        if (!ended) {
            std::string none;
            co_await link->send->close(1000, none);
        }
    };
    run(io, server_side() && client_side());
    return turns;
}

class MessagesTogetherTest : public ::testing::TestWithParam<TogetherCase> {};

// Messages that arrive together are all taken by polls in one turn, in order, up to the
// carrier's end; a message not yet whole does not hold back the ones before it.
TEST_P(MessagesTogetherTest, AreTakenInOneTurnInOrder) {
    auto const& c = GetParam();
    std::size_t count = 0;
    for (auto const& t : c.turns) {
        count += t.size();
    }
    for (bool secure : {false, true}) {
        if (secure && !c.over_tls) {
            continue;
        }
        SCOPED_TRACE(secure ? "tls" : "plain");
        EXPECT_EQ(turns_of(c.writes, count, secure), c.turns);
    }
}

INSTANTIATE_TEST_SUITE_P(Carrier, MessagesTogetherTest, ::testing::ValuesIn(together_cases()),
                         [](auto const& info) { return info.param.name; });

// More messages than the carrier reads ahead: the first turn takes as many as it holds, and
// all arrive in order.
TEST(MessagesTogether, MoreThanTheReadAheadHoldsArriveInOrder) {
    auto turns = turns_of({many_texts(200)}, 200);
    ASSERT_FALSE(turns.empty());
    EXPECT_EQ(turns.front().size(), 64u);
    std::vector<std::string> all;
    for (auto& t : turns) {
        EXPECT_LE(t.size(), 64u);
        all.insert(all.end(), t.begin(), t.end());
    }
    EXPECT_EQ(all, many_outcomes(200));
}

// Binary messages in fragments with pings between them, of the sizes around where a message
// is handed over in the room it was read into, are read whole into room given back on this
// thread that holds another message's bytes; a message cut by the connection's end is never
// handed over in part.
TEST_F(WebSocketTest, FragmentedMessagesAreReadWholeIntoReusedRoomAndACutOneIsNotHandedOver) {
    // After the first hand-over each message is read into a given-back room, some of them
    // smaller than what the room held.
    std::vector<std::size_t> const sizes = {4'095,  4'096,  32'799, 32'800, 40'000,
                                            65'554, 65'601, 4'096,  18,     33'000};
    auto pattern = [](std::size_t message, std::size_t size) {
        std::string out(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            out[i] = static_cast<char>((i * 7 + message * 13) % 251);
        }
        return out;
    };
    // A fragment: the first has the message's opcode, the others continue it; only the last
    // is final.
    auto fragment = [](bool first, bool last, std::string_view payload) {
        auto out = frame_bytes(first ? 0x2 : 0x0, payload);
        if (!last) {
            out[0] = static_cast<char>(out[0] & 0x7f);
        }
        return out;
    };
    for (std::size_t i = 0; i < norvo_link::kept_frames; ++i) {
        norvo_link::give_frame_bytes(std::vector<std::uint8_t>(65'554, 0xee));
    }
    FakeLinkServer server{io_};
    std::vector<std::string> got;
    std::string end;
    auto server_side = [&]() -> net::awaitable<void> {
        auto peer = co_await server.accept();
        if (!peer) {
            co_return;
        }
        for (std::size_t m = 0; m < sizes.size(); ++m) {
            auto const bytes = pattern(m, sizes[m]);
            auto const third = bytes.size() / 3;
            std::string_view all(bytes);
            co_await peer->send_raw(fragment(true, false, all.substr(0, third)));
            co_await peer->send_raw(frame_bytes(0x9, "p"));
            co_await peer->send_raw(fragment(false, false, all.substr(third, third)));
            co_await peer->send_raw(frame_bytes(0x9, ""));
            co_await peer->send_raw(fragment(false, true, all.substr(2 * third)));
        }
        co_await peer->send_raw(fragment(true, false, pattern(99, 40'000)));
        // The machine has all before the cut once it answers.
        co_await peer->read();
        peer->drop();
    };
    auto client_side = [&]() -> net::awaitable<void> {
        Dial d{.url = server.url()};
        auto link = co_await dial(d);
        if (!link) {
            ADD_FAILURE() << link.error().message();
            co_return;
        }
        for (std::size_t m = 0; m < sizes.size(); ++m) {
            auto r = co_await link->recv->recv();
            if (!r) {
                ADD_FAILURE() << r.error().message();
                co_return;
            }
            auto const* v = std::get_if<std::vector<std::uint8_t>>(&*r);
            got.push_back(v == nullptr ? std::string("text") : std::string(v->begin(), v->end()));
        }
        co_await link->send->send_frame(text("all read"));
        auto r = co_await link->recv->recv();
        end = r ? "a message" : r.error().message();
    };
    run(io_, server_side() && client_side());
    ASSERT_EQ(got.size(), sizes.size());
    for (std::size_t m = 0; m < sizes.size(); ++m) {
        SCOPED_TRACE(sizes[m]);
        EXPECT_EQ(got[m].size(), sizes[m]);
        EXPECT_TRUE(got[m] == pattern(m, sizes[m]));
    }
    EXPECT_EQ(end, "closed without a goodbye");
}

TEST_F(WebSocketTest, TlsToAServerTheAuthorityDidNotVouchForFails) {
    norvo_machine::testing::TestCa ca;
    norvo_machine::testing::TestCa other{"Other CA"};
    auto issued = other.issue();
    FakeLinkServer server{io_, testing::server_tls(issued.certificate_pem, issued.key_pem)};
    std::vector<tls::CertificateDer> roots = {ca.certificate_der()};
    auto config = tls::client_config(roots);
    ASSERT_TRUE(config.has_value());
    std::optional<CarrierError> error;
    auto server_side = [&]() -> net::awaitable<void> { co_await server.accept(); };
    auto client_side = [&]() -> net::awaitable<void> {
        Dial d{.url = server.url(), .tls = *config};
        auto link = co_await dial(d);
        if (!link) {
            error = link.error();
        }
    };
    run(io_, server_side() && client_side());
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, CarrierErrorKind::io);
    EXPECT_TRUE(error->message().starts_with("tls: ")) << error->message();
}

}  // namespace
}  // namespace norvo_machine::link
