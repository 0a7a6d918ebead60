/*
 * Drives one forward at a time against real loopback servers, with a link harness standing in for
 * the server at the link's other end. A test starts the forward on stream 5, feeds the request's
 * body and FIN through the harness, and reads back the head, frames, refusals and reset that were
 * sent. Limits run on a manual clock, so 90 or 100 seconds pass in one call, while sockets and the
 * hang guards use real time. The harness's io_context runs on the test thread and moves only while
 * a test runs it, mostly through run_until, which also grants credit and nudges the clock.
 */
#include "machine/gate/forward.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "link/tests/support/link_harness.hpp"
#include "machine/gate/admit.hpp"
#include "machine/gate/tests/support/manual_timer.hpp"
#include "machine/https/tests/support/https_test_server.hpp"
#include "wire/frame.hpp"
#include "wire/gate_head.hpp"
#include "wire/gate_refused.hpp"
#include "wire/stream_messages.hpp"

namespace norvo_machine::gate {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using net::ip::tcp;
using norvo_link::testing::LinkHarness;
using norvo_machine::testing::HttpsTestServer;
using norvo_machine::testing::Reply;
using norvo_wire::gate::GateBody;
using norvo_wire::gate::GateHead;
using norvo_wire::gate::Header;
// Socket calls give their error as the first value of a tuple instead of throwing it, so a script
// can treat a closed connection as an ordinary end.
constexpr auto tok = net::as_tuple(net::use_awaitable);
// The expected gate_refused texts spell this number out, so it cannot change alone.
constexpr std::uint64_t stream_id = 5;

// An absent value and an empty string differ here: only the absent one marks the FIN.
struct Frame {
    std::uint64_t seq;
    std::optional<std::string> data;  // none: the FIN
};

// One forward on a link harness, with the gate's clock in the test's hand. The harness's
// io_context runs on the test thread; local servers run on it too or on threads of their own.
class ForwardTest : public ::testing::Test {
protected:
    LinkHarness h;
    testing::ManualTimer timer;
    norvo_link::CancelToken link;
    // The forward's task is cancelled through it, as the link's end cancels its tasks.
    net::cancellation_signal task_stop;
    // Set when the forward's coroutine has returned, not merely when its reset went out.
    bool done = false;

    void SetUp() override { h.start(); }

    // The forward works on the fixture's clock and io_context, so it has to end before they are
    // destroyed. Cancelling the token ends one that a test left running; after a finished forward
    // this returns at once. A test that never called start would wait out run_until's 20 s and
    // fail.
    void TearDown() override {
        link.cancel();
        run_until([&] { return done; });
    }

    // Admits stream 5 with a `window`-byte send window and starts the forward of `head`.
    void start(RequestHead head, std::uint16_t port, GateBody body = GateBody::none(),
               bool upgrade = false, std::uint32_t window = 262144) {
        // Heads from get have no version set; those that went through admission already carry 11,
        // which is HTTP/1.1.
        head.version(11);
        auto pending = h.admit(stream_id, window);
        ASSERT_TRUE(pending) << pending.error().message();
        // The epoch of 7 reappears in the expected gate_refused texts. The copied token still
        // follows link.cancel(), which TearDown relies on.
        Forward job{.request = LocalRequest{std::move(head), port, upgrade},
                    .body = body,
                    .pending = std::move(*pending),
                    .outbox = *h.outbox,
                    .link = link,
                    .epoch = 7};
        net::co_spawn(h.io, forward(std::move(job), timer),
                      net::bind_cancellation_slot(task_stop.slot(), [this](std::exception_ptr e) {
                          // Rethrown out of the io_context's run, so a forward that ends by an
                          // exception fails the test instead of counting as done.
                          if (e) {
                              std::rethrow_exception(e);
                          }
                          done = true;
                      }));
        // The acceptance goes out before the server sends anything on the stream.
        run_until([&] { return !h.kinds().empty(); });
    }

    // Sets the host by hand, because a head made here does not go through admission, which would
    // add it.
    static RequestHead get(std::string_view target = "/", http::verb verb = http::verb::get) {
        RequestHead head;
        head.method(verb);
        head.target(target);
        head.set(http::field::host, "127.0.0.1");
        return head;
    }

    // Runs the io until `ready`, granting credit for every frame sent, as a server that reads
    // at once would. While nothing is ready
    // the clock moves 10 ms, so that short polls advance; long limits need `timer.advance`.
    template <class Ready>
    void run_until(Ready ready) {
        // Measured in real time, so a forward that hangs is given up even though the manual clock
        // keeps moving.
        auto const give_up = std::chrono::steady_clock::now() + 20s;
        while (!ready()) {
            if (std::chrono::steady_clock::now() > give_up) {
                std::string sent;
                for (auto const& k : h.kinds()) {
                    sent += k + " ";
                }
                // Records the failure and returns, so the caller goes on with its next checks; the
                // list of messages sent shows how far the forward came.
                ADD_FAILURE() << "the forward did not get there; sent: " << sent;
                return;
            }
            // An io_context that ran out of work stays stopped, and poll would then return 0 at
            // once without looking at new work.
            h.io.restart();
            // Ready handlers run first, credit comes next, then up to 2 ms of real waiting for the
            // sockets, and the clock moves only when all of that brought nothing. Work that is
            // ready is thus not overtaken by a time limit.
            if (h.io.poll() == 0) {
                grant_credit();
                h.io.restart();
                if (h.io.run_one_for(2ms) == 0) {
                    // Small enough to keep long limits out of reach by accident: 90 s would take
                    // 9,000 idle rounds of 2 ms, or 18 s of real time.
                    timer.advance(10ms);
                }
            }
        }
        // One more pass for whatever became ready meanwhile. With a condition that is true from
        // the start this pass is all that runs, and tests use it so to let the forward react to a
        // timer.advance before they check that nothing ended.
        h.io.restart();
        h.io.poll();
    }

    // The credit is a running total, not a difference. An answer frame of 2 bytes followed by one
    // of 65,536 gives 1,024 + 65,536 = 66,560; the FIN adds nothing.
    void grant_credit() {
        if (hold_credit) {
            return;
        }
        std::uint64_t sent = 0;
        for (auto const& f : frames()) {
            // Each data frame is charged at least 1,024 bytes.
            sent += f.data ? std::max<std::size_t>(f.data->size(), 1024) : 0;
        }
        // run_until calls this in each idle round, so the same total is not announced twice.
        if (sent > credited_) {
            credited_ = sent;
            ASSERT_TRUE(
                h.credit(norvo_wire::Channel::stream(norvo_wire::StreamId(stream_id)), sent));
        }
    }

    // Decodes the whole log again at each call. A binary message that does not decode as a stream
    // frame throws here and fails the test.
    std::vector<Frame> frames() const {
        std::vector<Frame> out;
        for (auto const& b : h.binaries()) {
            auto decoded = norvo_wire::frame::decode(b);
            auto const& f = std::get<norvo_wire::frame::StreamFrame>(decoded.value());
            std::optional<std::string> data;
            if (f.data) {
                data.emplace(f.data->begin(), f.data->end());
            }
            out.push_back({f.seq, std::move(data)});
        }
        return out;
    }

    // The body sent back, after checking that the frames count from 0 and end with the FIN.
    std::string body() const {
        // May be called while the answer is still under way: a missing FIN passes, so tests that
        // need one also check fin_sent.
        std::string out;
        auto fs = frames();
        for (std::size_t i = 0; i < fs.size(); ++i) {
            EXPECT_EQ(fs[i].seq, i);
            if (fs[i].data) {
                EXPECT_LE(fs[i].data->size(), max_frame_bytes);
                out += *fs[i].data;
            } else {
                EXPECT_EQ(i + 1, fs.size()) << "the FIN is the last frame";
            }
        }
        return out;
    }

    bool fin_sent() const {
        auto fs = frames();
        return !fs.empty() && !fs.back().data;
    }

    std::optional<GateHead> head_sent() const {
        for (auto const& t : h.texts()) {
            if (auto const* g = std::get_if<GateHead>(&t.body)) {
                return *g;
            }
        }
        return std::nullopt;
    }

    // A reset closes the stream after a good end too. Its code tells the two apart, Finished for a
    // completed exchange and Cancelled for a forward given up, so tests compare the code and not
    // just its presence.
    std::optional<norvo_wire::ResetCode> reset_sent() const {
        for (auto const& t : h.texts()) {
            if (auto const* r = std::get_if<norvo_wire::StreamReset>(&t.body)) {
                return r->code;
            }
        }
        return std::nullopt;
    }

    // The raw text of every gate_refused sent.
    std::vector<std::string> refusals() const {
        // Kept as text, so that a comparison covers the exact message on the wire, field order
        // included.
        std::vector<std::string> out;
        for (auto const& f : h.log->sent) {
            if (auto const* t = std::get_if<std::string>(&f);
                t && t->find("gate_refused") != t->npos) {
                out.push_back(*t);
            }
        }
        return out;
    }

    // The running total last granted, counted in charged bytes.
    std::uint64_t credited_ = 0;
    bool hold_credit = false;  // the server keeps its credit until told
};

// A local server on the harness's own io_context: it accepts one connection and hands it to
// the test's script.
class LocalServer {
public:
    // Port 0 lets the system choose a free port. The acceptor listens from here on, so a connect
    // succeeds even before serve has begun to accept.
    explicit LocalServer(net::io_context& io)
        : acceptor_(io, {net::ip::address_v4::loopback(), 0}) {}

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // The receive buffer of the connections accepted from now on.
    void receive_buffer(int bytes) {
        acceptor_.set_option(net::socket_base::receive_buffer_size(bytes));
    }

    // The script owns the socket, so the connection closes as soon as the script returns; scripts
    // that must not close first end with hold. One call serves one connection. The coroutine
    // refers to this object, which has to stay alive until the accept has completed.
    template <class Script>
    void serve(Script script) {
        net::co_spawn(
            acceptor_.get_executor(),
            [this, script]() -> net::awaitable<void> {
                auto [ec, socket] = co_await acceptor_.async_accept(tok);
                if (!ec) {
                    co_await script(std::move(socket));
                }
            },
            net::detached);
    }

private:
    tcp::acceptor acceptor_;
};

// Reads a request head; what came after it stays in `rest`.
net::awaitable<std::string> read_head(tcp::socket& socket, std::string& rest) {
    // A read can bring more than the head. n counts up to and including the blank line, so the
    // first n bytes are the head and the rest is body that has already arrived. On an error the
    // result is empty, which callers take as no request.
    std::string data;
    auto [ec, n] =
        co_await net::async_read_until(socket, net::dynamic_buffer(data), "\r\n\r\n", tok);
    if (ec) {
        co_return std::string();
    }
    rest = data.substr(n);
    co_return data.substr(0, n);
}

// Reads until the peer closes; gives everything read.
net::awaitable<std::string> read_all(tcp::socket& socket, std::string start = {}) {
    // Pass what read_head left over as start, or those first body bytes are missing from the
    // result. A reset ends the read just as an orderly close does.
    std::string data = std::move(start);
    std::array<char, 4096> buffer{};
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(net::buffer(buffer), tok);
        if (ec) {
            co_return data;
        }
        data.append(buffer.data(), n);
    }
}

// Takes the text by value, so the buffer lives in this coroutine until the whole write is over. A
// failed write is ignored; the test sees its effect elsewhere.
net::awaitable<void> write(tcp::socket& socket, std::string text) {
    co_await net::async_write(socket, net::buffer(text), tok);
}

// Holds the connection open until the other side closes it.
net::awaitable<void> hold(tcp::socket& socket) { co_await read_all(socket); }

// A listener whose queue of connections is full, so that it drops a further connect's handshake
// unanswered until the fillers' connections are closed.
struct FullListener {
    explicit FullListener(net::io_context& io) : acceptor(io) {
        acceptor.open(tcp::v4());
        acceptor.bind({net::ip::address_v4::loopback(), 0});
        // Asks for the shortest queue, so that two connections nobody accepts are enough to fill
        // it.
        acceptor.listen(0);
        auto const port = acceptor.local_endpoint().port();
        for (int i = 0; i < 2; ++i) {
            // How these connects end does not matter, only the places they take.
            fillers.emplace_back(io).async_connect({net::ip::address_v4::loopback(), port},
                                                   [](boost::system::error_code) {});
        }
    }

    tcp::acceptor acceptor;
    std::vector<tcp::socket> fillers;
};

// The system picks a free port, and the acceptor closes on return, so a connect to that port is
// refused straight away.
std::uint16_t closed_port() {
    net::io_context io;
    tcp::acceptor a(io, {net::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
}

TEST_F(ForwardTest, APortNobodyListensOnIsUnreachable) {
    // Read from the manual clock, which idle rounds may still move by 10 ms each, so the check
    // below allows anything short of the connect's 5 s.
    auto const t0 = timer.now();
    start(get(), closed_port());
    run_until([&] { return done; });
    // Refused at once, as the connect's outcome shows, not at the connect's limit.
    EXPECT_LT(timer.now() - t0, 5s);
    EXPECT_EQ(refusals(),
              std::vector<std::string>{
                  R"({"v":1,"epoch":7,"t":"gate_refused","stream":5,"code":"unreachable"})"});
    EXPECT_EQ(reset_sent(), norvo_wire::ResetCode::Cancelled);
    // The connect failed while the acceptance was on its way: the refusal still follows it.
    auto const kinds = h.kinds();
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds[0], "stream_accept");
    EXPECT_EQ(kinds[1], "gate_refused");
}

TEST_F(ForwardTest, AConnectLeftUnansweredIsUnreachableAfterFiveSeconds) {
    FullListener full(h.io);
    auto const port = full.acceptor.local_endpoint().port();
    start(get(), port);
    // Together with the 1 s below this brackets the limit: after 4 s the connect is still waited
    // for, and after 5 s it is given up with a refusal.
    timer.advance(4s);
    run_until([&] { return true; });
    EXPECT_FALSE(done);
    EXPECT_TRUE(refusals().empty());
    timer.advance(1s);
    run_until([&] { return done; });
    EXPECT_EQ(refusals(),
              std::vector<std::string>{
                  R"({"v":1,"epoch":7,"t":"gate_refused","stream":5,"code":"unreachable"})"});
    EXPECT_EQ(h.kinds().front(), "stream_accept");
}

TEST_F(ForwardTest, AConnectAnsweredOnlyAfterARetryStillForwardsTheRequest) {
    // A full queue of connections drops the connect's first handshake; once the queue has room
    // the kernel's retry gets through, and only the socket turning writable says so.
    FullListener full_listener(h.io);
    auto& full = full_listener.acceptor;
    auto& fillers = full_listener.fillers;
    auto const port = full.local_endpoint().port();
    start(get(), port);
    run_until([&] { return true; });
    EXPECT_TRUE(refusals().empty());
    // The gate's clock stands still from here: only the kernel's retry can end the wait.
    std::vector<tcp::socket> accepted;
    std::string head;
    bool answered = false;
    net::co_spawn(
        h.io,
        [&]() -> net::awaitable<void> {
            // The fillers' connections leave the queue first and bring no head, as their sockets
            // are closed. The loop sets them aside and goes on until the forward's own connection
            // delivers a request.
            for (;;) {
                auto [ec, socket] = co_await full.async_accept(tok);
                if (ec) {
                    co_return;
                }
                std::string rest;
                auto got = co_await read_head(socket, rest);
                if (got.empty()) {
                    accepted.push_back(std::move(socket));
                    continue;
                }
                head = got;
                co_await write(socket, "HTTP/1.1 204 No Content\r\n\r\n");
                answered = true;
                co_await hold(socket);
                co_return;
            }
        },
        net::detached);
    // The fillers' own connections end, so their reads of a head give up.
    for (auto& f : fillers) {
        // Until now the forward's handshake had no place in the queue. Closing the fillers lets
        // the loop above get past their connections quickly.
        f.close();
    }
    auto const give_up = std::chrono::steady_clock::now() + 30s;
    // run_until will not do here: it moves the clock 10 ms per 2 ms of idling, so a retry that
    // takes 1 s of real time would come after about 5 s on the gate's clock, when the connect is
    // already given up.
    while (!answered && std::chrono::steady_clock::now() < give_up) {
        h.io.restart();
        h.io.run_one_for(5ms);
    }
    EXPECT_TRUE(head.starts_with("GET / HTTP/1.1\r\n")) << head;
    EXPECT_TRUE(refusals().empty());
    ASSERT_TRUE(h.fin(stream_id, 0));
    run_until([&] { return head_sent().has_value(); });
    EXPECT_EQ(head_sent()->status, 204);
    full.close();
}

TEST_F(ForwardTest, AServerOnlyOnTheIpv6LoopbackIsUnreachable) {
    HttpsTestServer server(nullptr, "::1");
    start(get(), server.port());
    run_until([&] { return done; });
    EXPECT_EQ(refusals().size(), 1u);
    EXPECT_NE(refusals()[0].find("unreachable"), std::string::npos);
    EXPECT_EQ(server.accepted(), 0u);
}

TEST_F(ForwardTest, TheHeadLeavesOutHopByHopNamesAndGroupsRepeatsWithoutTrailers) {
    HttpsTestServer server(nullptr);
    server.reply_with(Reply{.raw_head = "HTTP/1.1 200 OK\r\nA: 1\r\nConnection: close\r\nB: 2\r\n"
                                        "Transfer-Encoding: chunked\r\nA: 3\r\nC: x\xff\r\n\r\n"
                                        "5\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n"});
    start(get(), server.port());
    // The request has no body frames, so its FIN carries number 0. Without it the forward would
    // keep waiting for the request's end after the answer is out.
    ASSERT_TRUE(h.fin(stream_id, 0));
    run_until([&] { return done; });
    auto head = head_sent();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // Both values of A stand together where A came first, and the connection and transfer-encoding
    // fields are gone. The lone byte FF is not valid UTF-8 and arrives as the replacement
    // character, EF BF BD. The trailer appears neither here nor in the body.
    EXPECT_EQ(head->headers,
              (std::vector<Header>{{"a", "1"}, {"a", "3"}, {"b", "2"}, {"c", "x\xEF\xBF\xBD"}}));
    EXPECT_EQ(body(), "hello");
    EXPECT_TRUE(fin_sent());
    EXPECT_EQ(reset_sent(), norvo_wire::ResetCode::Finished);
    EXPECT_TRUE(refusals().empty());
}

TEST_F(ForwardTest, AStatusOutsideTheRangeIsABadRequest) {
    HttpsTestServer server(nullptr);
    server.reply_with(Reply{.raw_head = "HTTP/1.1 600 Odd\r\ncontent-length: 0\r\n\r\n"});
    start(get(), server.port());
    run_until([&] { return done; });
    EXPECT_EQ(refusals(),
              std::vector<std::string>{
                  R"({"v":1,"epoch":7,"t":"gate_refused","stream":5,"code":"bad_request"})"});
    // A refusal takes the place of the head, so the other end of the link gets one or the other.
    EXPECT_FALSE(head_sent());
}

TEST_F(ForwardTest, ASilentServerIsGivenUpAfterNinetySecondsWithoutARefusal) {
    HttpsTestServer server(nullptr);
    server.go_silent();
    start(get(), server.port());
    // Makes sure that the connect is over, so that the time added next counts against the wait for
    // the head and not against the connect's 5 s.
    run_until([&] { return server.accepted() == 1; });
    timer.advance(89s);
    run_until([&] { return true; });
    EXPECT_FALSE(done);
    timer.advance(1s);
    run_until([&] { return done; });
    // A refusal speaks for a failed connect or an unusable head; a server that stays silent leads
    // to the reset alone.
    EXPECT_TRUE(refusals().empty());
    EXPECT_EQ(reset_sent(), norvo_wire::ResetCode::Cancelled);
}

TEST_F(ForwardTest, ALargeBodyGoesOutInNumberedFramesOfAtMost65536Bytes) {
    HttpsTestServer server(nullptr);
    server.reply_with(Reply{.generated_bytes = 200000});
    // The answer is larger than this window of 131,072 bytes, so it can only complete while
    // run_until keeps granting credit for the frames sent.
    start(get(), server.port(), GateBody::none(), false, 131072);
    // The request's FIN, so that the forward can settle.
    ASSERT_TRUE(h.fin(stream_id, 0));
    run_until([&] { return done; });
    EXPECT_EQ(body(), std::string(200000, 'x'));
    EXPECT_EQ(frames().back().seq, frames().size() - 1);
    EXPECT_EQ(reset_sent(), norvo_wire::ResetCode::Finished);
}

TEST_F(ForwardTest, TheStreamFinishesAsSoonAsItsLastCreditArrives) {
    HttpsTestServer server(nullptr);
    server.reply_with(Reply{.body = "ok"});
    // Keeps the charge for "ok" open. The FIN can go out, but the stream may not finish while
    // credit for its frames is missing.
    hold_credit = true;
    start(get(), server.port());
    ASSERT_TRUE(h.fin(stream_id, 0));
    run_until([&] { return fin_sent(); });
    h.io.restart();
    h.io.poll();
    ASSERT_FALSE(reset_sent()) << "the answer's credit is still out";
    // The credit comes back while the clock stands still: no poll interval passes.
    auto const at = timer.now();
    hold_credit = false;
    grant_credit();
    auto const give_up = std::chrono::steady_clock::now() + 10s;
    // Runs the io_context directly, because run_until would move the clock in idle rounds and hide
    // a finish that waits for a timer.
    while (!reset_sent() && std::chrono::steady_clock::now() < give_up) {
        h.io.restart();
        h.io.run_one_for(2ms);
    }
    EXPECT_EQ(reset_sent(), norvo_wire::ResetCode::Finished);
    EXPECT_EQ(timer.now(), at);
    run_until([&] { return done; });
}

TEST(Cut, SplitsAtTheLargestFrame) {
    std::vector<std::uint8_t> bytes(200000, 1);
    std::vector<std::size_t> sizes;
    for (auto const& piece : cut(bytes)) {
        sizes.push_back(piece.size());
    }
    // Three full pieces make 196,608 bytes, which leaves 3,392 for the last one.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 65536, 65536, 3392}));
    // No bytes give no piece at all, rather than one empty piece.
    EXPECT_TRUE(cut({}).empty());
}

TEST_F(ForwardTest, AnEmptyAnswerSendsOnlyTheFin) {
    HttpsTestServer server(nullptr);
    server.reply_with(Reply{.status = 204});
    start(get(), server.port());
    ASSERT_TRUE(h.fin(stream_id, 0));
    run_until([&] { return done; });
    ASSERT_TRUE(head_sent());
    EXPECT_EQ(head_sent()->status, 204);
    // No empty data frame precedes the FIN, which therefore takes number 0.
    ASSERT_EQ(frames().size(), 1u);
    EXPECT_EQ(frames()[0].seq, 0u);
    EXPECT_FALSE(frames()[0].data);
}

TEST_F(ForwardTest, AHeadAnswerSendsOnlyTheFinWhateverItsLength) {
    HttpsTestServer server(nullptr);
    server.reply_with(Reply{.raw_head = "HTTP/1.1 200 OK\r\ncontent-length: 50\r\n\r\n"});
    // The length of 50 describes a body that an answer to HEAD does not carry. The forward has to
    // know the request's method here, or it would wait for 50 bytes that never come; the header
    // itself is still passed on.
    start(get("/", http::verb::head), server.port());
    ASSERT_TRUE(h.fin(stream_id, 0));
    run_until([&] { return done; });
    ASSERT_TRUE(head_sent());
    EXPECT_EQ(head_sent()->headers, (std::vector<Header>{{"content-length", "50"}}));
    ASSERT_EQ(frames().size(), 1u);
    EXPECT_FALSE(frames()[0].data);
    EXPECT_EQ(reset_sent(), norvo_wire::ResetCode::Finished);
}

// The request as admission makes it, for exposure "web" on `port`.
LocalRequest admitted(std::uint16_t port, std::vector<Header> headers, GateBody body,
                      std::optional<std::string> upgrade = std::nullopt) {
    norvo_wire::gate::GateOpen open{.stream = norvo_wire::StreamId(stream_id),
                                    .exposure = "web",
                                    .method = upgrade ? "GET" : "POST",
                                    .path_and_query = "/p",
                                    .headers = std::move(headers),
                                    .body = body,
                                    .upgrade = std::move(upgrade)};
    // The exposure uses the local server's real port, because the host header is made from it when
    // the request brings none.
    auto request = admit(open, {{"web", port, false}}, {}, false);
    EXPECT_TRUE(request);
    // An empty request lets the test go on to a recorded failure instead of reading a refused
    // result.
    return request ? std::move(*request) : LocalRequest{};
}

TEST_F(ForwardTest, TheLocalServerSeesTheBodysLengthAndAHost) {
    HttpsTestServer server(nullptr);
    server.reply_with(Reply{.body = "ok"});
    // Admission replaces the claimed 99 with the length of the body, 10. The same body kind goes
    // to start below, since the forward counts the stream's bytes against it.
    auto request = admitted(server.port(), {{"content-length", "99"}}, GateBody::length(10));
    start(std::move(request.head), server.port(), GateBody::length(10));
    // The frames bring 4 + 6 = 10 bytes, exactly the length, and the FIN takes the next number, 2.
    ASSERT_TRUE(h.data(stream_id, 0, 4, 'a'));
    ASSERT_TRUE(h.data(stream_id, 1, 6, 'b'));
    ASSERT_TRUE(h.fin(stream_id, 2));
    run_until([&] { return done; });
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto const& seen = requests[0];
    EXPECT_EQ(seen.body, "aaaabbbbbb");
    norvo_machine::testing::HeaderList expected{
        {"host", "127.0.0.1:" + std::to_string(server.port())}, {"content-length", "10"}};
    EXPECT_EQ(seen.headers, expected);
    EXPECT_EQ(body(), "ok");
    EXPECT_EQ(reset_sent(), norvo_wire::ResetCode::Finished);
}

// The local server answers once it has every byte of the length; the request's FIN comes
// after the answer is out, and the stream still finishes. A byte past the length instead
// resets it.
class LateFinTest : public ForwardTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LateFinTest, ALengthBodysFinAfterTheAnswerStillFinishesTheStream) {
    bool const surplus = GetParam();
    LocalServer local(h.io);
    local.serve([&](tcp::socket socket) -> net::awaitable<void> {
        std::string rest;
        co_await read_head(socket, rest);
        // Counts the bytes that came along with the head as well, then answers without waiting for
        // any end of the request.
        while (rest.size() < 10) {
            std::array<char, 64> buffer{};
            auto [ec, n] = co_await socket.async_read_some(net::buffer(buffer), tok);
            if (ec) {
                co_return;
            }
            rest.append(buffer.data(), n);
        }
        co_await write(socket, "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
        co_await hold(socket);
    });
    auto request = admitted(local.port(), {}, GateBody::length(10));
    start(std::move(request.head), local.port(), GateBody::length(10));
    ASSERT_TRUE(h.data(stream_id, 0, 10, 'a'));
    // The order is the point of the test: the answer is complete before the request side is
    // closed, one way or the other.
    run_until([&] { return fin_sent(); });
    EXPECT_FALSE(reset_sent());
    if (surplus) {
        // Takes the number 1 that the FIN would have had. It is byte 11 of a 10-byte body.
        ASSERT_TRUE(h.data(stream_id, 1, 1, 'x'));
    } else {
        ASSERT_TRUE(h.fin(stream_id, 1));
    }
    run_until([&] { return done; });
    // The answer is the same in both cases, since it was out before the request side ended; only
    // the reset's code differs.
    EXPECT_EQ(body(), "ok");
    EXPECT_EQ(reset_sent(),
              surplus ? norvo_wire::ResetCode::Cancelled : norvo_wire::ResetCode::Finished);
}

INSTANTIATE_TEST_SUITE_P(Forward, LateFinTest, ::testing::Values(false, true),
                         [](auto const& info) { return info.param ? "Surplus" : "Fin"; });

TEST_F(ForwardTest, AChunkedBodyGoesOutInChunkedCoding) {
    HttpsTestServer server(nullptr);
    server.reply_with(Reply{.body = "ok"});
    // The content-length of 5 is dropped by admission, so it must not show up beside the chunked
    // coding in the headers checked below.
    auto request = admitted(server.port(), {{"content-length", "5"}}, GateBody::chunked());
    start(std::move(request.head), server.port(), GateBody::chunked());
    ASSERT_TRUE(h.data(stream_id, 0, 3, 'a'));
    ASSERT_TRUE(h.data(stream_id, 1, 2000, 'b'));
    ASSERT_TRUE(h.fin(stream_id, 2));
    run_until([&] { return done; });
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "aaa" + std::string(2000, 'b'));
    // The host comes from admission, while Transfer-Encoding is added by the forward itself; the
    // admitted head has no such field.
    norvo_machine::testing::HeaderList expected{
        {"host", "127.0.0.1:" + std::to_string(server.port())}, {"Transfer-Encoding", "chunked"}};
    EXPECT_EQ(requests[0].headers, expected);
    EXPECT_EQ(body(), "ok");
}

// A body many times what the local connection's buffers hold, toward a server that takes it
// in small reads: writes the socket takes only in part go on as room comes, in order, and
// the stream's credit paces the server's frames.
class LargeBodyTest : public ForwardTest, public ::testing::WithParamInterface<bool> {
protected:
    // The forward reports the bytes it has consumed as a running total, so the largest value is
    // the current one. It stays 0 until the first report.
    std::uint64_t machine_consumed() const {
        std::uint64_t most = 0;
        for (auto const& t : h.texts()) {
            if (auto const* c = std::get_if<norvo_wire::FlowCredit>(&t.body);
                c && c->channel == norvo_wire::Channel::stream(norvo_wire::StreamId(stream_id))) {
                most = std::max(most, c->consumed);
            }
        }
        return most;
    }
};

TEST_P(LargeBodyTest, GoesWholeAndInOrderThroughASlowReader) {
    bool const chunked = GetParam();
    constexpr std::size_t frame = 65536;
    constexpr std::size_t frames_sent = 48;
    // Two frames' worth. The body is 48 frames of 65,536 bytes, 3,145,728 in all, so most of it
    // has to wait for the forward's reports.
    constexpr std::uint64_t granted = 131072;
    auto const kind = chunked ? GateBody::chunked() : GateBody::length(frame * frames_sent);
    LocalServer local(h.io);
    std::optional<std::string> seen;
    // Set on the listener, so that the connection starts with the small window.
    local.receive_buffer(4096);
    local.serve([&](tcp::socket socket) -> net::awaitable<void> {
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        // Beast limits a request body to 1 MiB by default, and this one has 3 MiB.
        parser.body_limit(boost::none);
        for (;;) {
            // At most 4 KiB a read, so the forward's writes outrun it.
            buffer.max_size(buffer.size() + 4096);
            auto [ec, n] = co_await http::async_read_some(socket, buffer, parser, tok);
            if (ec || parser.is_done()) {
                break;
            }
        }
        if (parser.is_done()) {
            seen = parser.get().body();
            co_await write(socket, "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
        }
        co_await hold(socket);
    });
    auto request = admitted(local.port(), {}, kind);
    start(std::move(request.head), local.port(), kind);
    std::string expected;
    for (std::uint64_t seq = 0; seq < frames_sent; ++seq) {
        // Keeps within the stream's window, as a server must. The first two frames go at once,
        // since 131,072 is not above the grant; the third needs 196,608 and waits until 65,536
        // bytes are reported as consumed.
        run_until([&] { return (seq + 1) * frame <= machine_consumed() + granted; });
        // A new letter for each frame, so that swapped or lost frames show in the comparison. The
        // letters repeat after 26 frames.
        auto const fill = static_cast<std::uint8_t>('a' + seq % 26);
        ASSERT_TRUE(h.data(stream_id, seq, frame, fill));
        expected.append(frame, static_cast<char>(fill));
    }
    ASSERT_TRUE(h.fin(stream_id, frames_sent));
    run_until([&] { return done; });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->size(), expected.size());
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of 3 MiB.
    EXPECT_TRUE(*seen == expected) << "the body's bytes came out of order";
    EXPECT_EQ(body(), "ok");
    EXPECT_EQ(reset_sent(), norvo_wire::ResetCode::Finished);
}

INSTANTIATE_TEST_SUITE_P(Forward, LargeBodyTest, ::testing::Values(false, true),
                         [](auto const& info) { return info.param ? "Chunked" : "Length"; });

TEST_F(ForwardTest, NoBytePastALengthReachesTheLocalServer) {
    LocalServer local(h.io);
    std::optional<std::string> seen;
    local.serve([&](tcp::socket socket) -> net::awaitable<void> {
        std::string rest;
        co_await read_head(socket, rest);
        seen = co_await read_all(socket, rest);
    });
    auto request = admitted(local.port(), {}, GateBody::length(10));
    start(std::move(request.head), local.port(), GateBody::length(10));
    ASSERT_TRUE(h.data(stream_id, 0, 6, 'z'));
    // Brings the total to 15 bytes. Four of these nine would still fit the length, yet none of
    // them is sent: the server sees just the first frame's six.
    ASSERT_TRUE(h.data(stream_id, 1, 9, 'y'));
    // The local server notices the close only after the forward is through, so both ends are
    // awaited.
    run_until([&] { return done && seen; });
    EXPECT_EQ(*seen, "zzzzzz");
    EXPECT_EQ(reset_sent(), norvo_wire::ResetCode::Cancelled);
    EXPECT_FALSE(head_sent());
}

TEST_F(ForwardTest, ABodyShorterThanItsLengthEndsTheForward) {
    LocalServer local(h.io);
    std::optional<std::string> seen;
    local.serve([&](tcp::socket socket) -> net::awaitable<void> {
        std::string rest;
        co_await read_head(socket, rest);
        seen = co_await read_all(socket, rest);
    });
    auto request = admitted(local.port(), {}, GateBody::length(10));
    start(std::move(request.head), local.port(), GateBody::length(10));
    ASSERT_TRUE(h.data(stream_id, 0, 4, 'z'));
    // The FIN comes 6 bytes short. The local server must not take the body as complete, so the
    // connection closes after the 4 bytes and the stream is not finished.
    ASSERT_TRUE(h.fin(stream_id, 1));
    run_until([&] { return done && seen; });
    EXPECT_EQ(*seen, "zzzz");
    EXPECT_EQ(reset_sent(), norvo_wire::ResetCode::Cancelled);
}

TEST_F(ForwardTest, AnEarlyAnswerStreamsBackWhileTheBodyStillFlows) {
    LocalServer local(h.io);
    std::optional<std::string> seen;
    local.serve([&](tcp::socket socket) -> net::awaitable<void> {
        std::string rest;
        co_await read_head(socket, rest);
        co_await write(socket,
                       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nearly\r\n");
        std::string body = rest;
        std::array<char, 4096> buffer{};
        // Starts from what came with the head, so the count is right however the reads fall.
        while (body.size() < 3000) {
            auto [ec, n] = co_await socket.async_read_some(net::buffer(buffer), tok);
            if (ec) {
                co_return;
            }
            body.append(buffer.data(), n);
        }
        seen = body;
        co_await write(socket, "4\r\nlate\r\n0\r\n\r\n");
        co_await hold(socket);
    });
    auto request = admitted(local.port(), {}, GateBody::length(3000));
    start(std::move(request.head), local.port(), GateBody::length(3000));
    // No body byte has been sent yet, so a frame here proves that the forward reads the answer
    // without waiting for the request to end.
    run_until([&] { return !frames().empty(); });
    EXPECT_EQ(body(), "early");
    EXPECT_FALSE(seen);
    for (std::uint64_t seq = 0; seq < 3; ++seq) {
        ASSERT_TRUE(h.data(stream_id, seq, 1000, 'q'));
    }
    ASSERT_TRUE(h.fin(stream_id, 3));
    run_until([&] { return fin_sent(); });
    EXPECT_EQ(seen, std::string(3000, 'q'));
    EXPECT_EQ(body(), "earlylate");
    run_until([&] { return done; });
    EXPECT_EQ(reset_sent(), norvo_wire::ResetCode::Finished);
}

TEST_F(ForwardTest, ARequestWithoutBodyWaitsAHundredSecondsForItsFin) {
    HttpsTestServer server(nullptr);
    server.reply_with(Reply{.body = "ok"});
    // No FIN follows this request. The answer goes out in full, and what remains is the wait for
    // the request's end.
    start(get(), server.port());
    run_until([&] { return fin_sent(); });
    timer.advance(99s);
    run_until([&] { return true; });
    EXPECT_FALSE(done);
    EXPECT_FALSE(reset_sent());
    timer.advance(1s);
    run_until([&] { return done; });
    EXPECT_EQ(reset_sent(), norvo_wire::ResetCode::Cancelled);
}

TEST_F(ForwardTest, ABodyThatStallsAHundredSecondsIsResetAfterTheFramesSent) {
    LocalServer local(h.io);
    local.serve([&](tcp::socket socket) -> net::awaitable<void> {
        std::string rest;
        co_await read_head(socket, rest);
        co_await write(socket, "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n0123456789");
        co_await hold(socket);
    });
    start(get(), local.port());
    run_until([&] { return !frames().empty(); });
    // Ten of the 100 announced bytes came and nothing since. The frames already sent stay valid,
    // but no FIN follows, so the cut body cannot pass for a whole one.
    timer.advance(100s);
    run_until([&] { return done; });
    EXPECT_EQ(body(), "0123456789");
    EXPECT_FALSE(fin_sent());
    EXPECT_EQ(reset_sent(), norvo_wire::ResetCode::Cancelled);
}

// A local server that waits for the test's word before each of its next steps.
struct Cue {
    // Remembers a cue that is given before the script gets to wait, so it is not lost.
    bool given = false;
    norvo_link::WakePtr wake;

    // Works at any time: before the script waits there is no wake yet, and the flag alone is
    // enough.
    void give() {
        given = true;
        if (wake) {
            wake->fire();
        }
    }

    net::awaitable<void> wait() {
        // The wake needs the coroutine's executor, so it is made here. Tests also read a non-null
        // wake as a sign that the script has got this far.
        wake = norvo_link::Wake::make(co_await net::this_coro::executor);
        // The flag decides, not the wake-up, so a cue given earlier passes without waiting. It is
        // cleared afterwards, and the next wait needs a new cue.
        while (!given) {
            co_await wake->wait();
        }
        given = false;
    }
};

TEST_F(ForwardTest, TheFinsHundredSecondsCountFromTheAnswerNotFromTheRequest) {
    LocalServer local(h.io);
    Cue answer;
    local.serve([&](tcp::socket socket) -> net::awaitable<void> {
        std::string rest;
        co_await read_head(socket, rest);
        co_await answer.wait();
        co_await write(socket, "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
        co_await hold(socket);
    });
    start(get(), local.port());
    // The script has read the request head and now holds back its answer.
    run_until([&] { return answer.wake != nullptr; });
    // The answer comes 50 s in, then the request's FIN is awaited: past the answer's 90 s and
    // up to 100 s after the answer the forward stays.
    timer.advance(50s);
    answer.give();
    run_until([&] { return fin_sent(); });
    // 50 + 60 = 110 s after the request, so a limit counted from there would have ended the
    // forward by now. Counted from the answer, 60 + 39 = 99 s still pass and the next second ends
    // it.
    timer.advance(60s);
    run_until([&] { return true; });
    timer.advance(39s);
    run_until([&] { return true; });
    EXPECT_FALSE(done);
    EXPECT_FALSE(reset_sent());
    timer.advance(1s);
    run_until([&] { return done; });
    EXPECT_EQ(body(), "ok");
    EXPECT_EQ(reset_sent(), norvo_wire::ResetCode::Cancelled);
}

TEST_F(ForwardTest, AChunkedBodysHundredSecondsCountFromEachReadNotFromTheFramesSend) {
    LocalServer local(h.io);
    Cue second;
    bool second_written = false;
    local.serve([&](tcp::socket socket) -> net::awaitable<void> {
        std::string rest;
        co_await read_head(socket, rest);
        co_await write(socket,
                       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n");
        co_await second.wait();
        co_await write(socket, "5\r\nworld\r\n");
        second_written = true;
        co_await hold(socket);
    });
    // A window of one charged frame: the second frame waits for the first one's credit.
    hold_credit = true;
    // The 5 bytes of "hello" are charged as 1,024, which uses up the window entirely.
    start(get(), local.port(), GateBody::none(), false, 1024);
    run_until([&] { return frames().size() == 1 && second.wake != nullptr; });
    second.give();
    run_until([&] { return second_written; });
    // Gives the forward the chance to read the second chunk before the clock jumps; otherwise the
    // 150 s would fall into that read and end it.
    run_until([&] { return true; });
    // The second chunk was read and its frame waits for credit: no limit runs meanwhile.
    timer.advance(150s);
    run_until([&] { return true; });
    EXPECT_FALSE(done);
    // From here run_until grants the first frame's charge, which makes room for the second frame.
    hold_credit = false;
    run_until([&] { return frames().size() == 2; });
    // The next read waits for the third chunk: 100 s from its start.
    timer.advance(99s);
    run_until([&] { return true; });
    EXPECT_FALSE(done);
    timer.advance(1s);
    run_until([&] { return done; });
    EXPECT_EQ(body(), "helloworld");
    EXPECT_FALSE(fin_sent());
    EXPECT_EQ(reset_sent(), norvo_wire::ResetCode::Cancelled);
}

// An answer whose local server closes the connection after `sent` bytes of body: without a
// length the close ends the body, with one that is not yet met it breaks the answer.
struct ClosedAnswer {
    char const* name;
    char const* head;
    std::size_t sent;
    // Whether the answer counts as complete: then a FIN goes out and the stream finishes,
    // otherwise it is reset without one.
    bool finished;
};

class ClosedAnswerTest : public ForwardTest, public ::testing::WithParamInterface<ClosedAnswer> {};

TEST_P(ClosedAnswerTest, TheCloseEndsTheBodyOnlyWhenItHasNoLength) {
    auto const& c = GetParam();
    LocalServer local(h.io);
    std::string sent;
    // A running alphabet shows lost or repeated pieces. 65,536 leaves a remainder of 16 when
    // divided by 26, so even a missing full frame shifts the letters.
    for (std::size_t i = 0; i < c.sent; ++i) {
        sent += static_cast<char>('a' + i % 26);
    }
    local.serve([&](tcp::socket socket) -> net::awaitable<void> {
        std::string rest;
        co_await read_head(socket, rest);
        // In pieces, so that frames are cut from reads of every size.
        co_await write(socket, std::string(c.head) + sent.substr(0, 1000));
        // The position is limited to the text's size, as substr throws beyond it; for an empty
        // body this writes nothing. The script then returns without hold, and that close is what
        // the test is about.
        co_await write(socket, sent.substr(std::min<std::size_t>(1000, sent.size())));
    });
    start(get(), local.port());
    ASSERT_TRUE(h.fin(stream_id, 0));
    run_until([&] { return done; });
    EXPECT_EQ(body(), sent);
    for (auto const& f : frames()) {
        EXPECT_LE(f.data.value_or("").size(), 65536u);
    }
    EXPECT_EQ(fin_sent(), c.finished);
    EXPECT_EQ(reset_sent(),
              c.finished ? norvo_wire::ResetCode::Finished : norvo_wire::ResetCode::Cancelled);
}

INSTANTIATE_TEST_SUITE_P(
    Forward, ClosedAnswerTest,
    ::testing::Values(
        ClosedAnswer{"NoLength", "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n", 300000, true},
        ClosedAnswer{"NoLengthNoBody", "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n", 0, true},
        ClosedAnswer{"ShortOfItsLength", "HTTP/1.1 200 OK\r\ncontent-length: 300001\r\n\r\n",
                     300000, false},
        ClosedAnswer{"ItsLength", "HTTP/1.1 200 OK\r\ncontent-length: 300000\r\n\r\n", 300000,
                     true}),
    [](auto const& info) { return std::string(info.param.name); });

// A 1,024-byte answer of known length, its body written with the head (the bytes read with
// the head are all of it, and no read follows) or only once the head went out (read after it),
// with or without bytes past its length: the same frames, and the stream finishes.
struct SmallAnswer {
    char const* name;
    // Whether the body goes out in the same write as the head, or only after the forward has
    // reported the head.
    bool with_head;
    bool surplus;
};

class SmallAnswerTest : public ForwardTest, public ::testing::WithParamInterface<SmallAnswer> {};

TEST_P(SmallAnswerTest, TheBodyGoesOutTheSameWhetherItCameWithTheHeadOrAfterIt) {
    auto const& c = GetParam();
    std::string const expected(1024, 's');
    LocalServer local(h.io);
    local.serve([&](tcp::socket socket) -> net::awaitable<void> {
        std::string rest;
        co_await read_head(socket, rest);
        std::string head = "HTTP/1.1 200 OK\r\ncontent-length: 1024\r\n\r\n";
        // The two extra bytes lie beyond the length of 1,024 and must neither appear in the body
        // nor spoil the finish.
        std::string tail = expected + (c.surplus ? "zz" : "");
        if (c.with_head) {
            co_await write(socket, head + tail);
        } else {
            co_await write(socket, head);
            net::steady_timer pause(socket.get_executor());
            // Waits until the gate_head is out, so the body cannot have been read together with
            // the head. The pause uses real time, since this script has no part in the manual
            // clock.
            while (!head_sent()) {
                pause.expires_after(1ms);
                co_await pause.async_wait(tok);
            }
            co_await write(socket, tail);
        }
        co_await hold(socket);
    });
    start(get(), local.port());
    ASSERT_TRUE(h.fin(stream_id, 0));
    run_until([&] { return done; });
    EXPECT_EQ(body(), expected);
    // One data frame with all 1,024 bytes and the FIN, however the bytes arrived.
    EXPECT_EQ(frames().size(), 2u);
    EXPECT_EQ(reset_sent(), norvo_wire::ResetCode::Finished);
}

INSTANTIATE_TEST_SUITE_P(Forward, SmallAnswerTest,
                         ::testing::Values(SmallAnswer{"WithTheHead", true, false},
                                           SmallAnswer{"WithTheHeadAndSurplus", true, true},
                                           SmallAnswer{"AfterTheHead", false, false},
                                           SmallAnswer{"AfterTheHeadAndSurplus", false, true}),
                         [](auto const& info) { return std::string(info.param.name); });

// A request head the socket takes at once, or only in part (about 9 MiB: more than a loopback
// connection holds while its reader waits), for a server that answers once it has read all of
// it: the whole head arrives and the same answer goes out.
struct HeadSize {
    char const* name;
    // Each field holds 60,000 bytes, so 1 gives a head of about 60 KB and 160 give 9.6 million
    // bytes.
    std::size_t fields;
};

class HeadSizeTest : public ForwardTest, public ::testing::WithParamInterface<HeadSize> {};

TEST_P(HeadSizeTest, TheWholeHeadReachesTheServerAndItsAnswerGoesOut) {
    std::string const value(60000, 'v');
    LocalServer local(h.io);
    std::optional<std::string> seen;
    local.serve([&](tcp::socket socket) -> net::awaitable<void> {
        std::string rest;
        seen = co_await read_head(socket, rest);
        co_await write(socket, "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
        co_await hold(socket);
    });
    auto head = get("/big");
    for (std::size_t i = 0; i < GetParam().fields; ++i) {
        head.insert("x-large-" + std::to_string(i), value);
    }
    start(std::move(head), local.port());
    ASSERT_TRUE(h.fin(stream_id, 0));
    run_until([&] { return done; });
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->starts_with("GET /big HTTP/1.1\r\n"));
    for (std::size_t i = 0; i < GetParam().fields; ++i) {
        // Searched with the line breaks on both sides, so a value that is cut, doubled or run into
        // its neighbour is not found.
        auto field = "\r\nx-large-" + std::to_string(i) + ": " + value + "\r\n";
        EXPECT_NE(seen->find(field), std::string::npos) << i;
    }
    EXPECT_TRUE(seen->ends_with("\r\n\r\n"));
    EXPECT_EQ(body(), "ok");
    EXPECT_EQ(reset_sent(), norvo_wire::ResetCode::Finished);
}

INSTANTIATE_TEST_SUITE_P(Forward, HeadSizeTest,
                         ::testing::Values(HeadSize{"AtOnce", 1}, HeadSize{"InParts", 160}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST_F(ForwardTest, TheLocalConnectionClosesOnceTheAnswerIsOutWhileItsCreditIsStillAway) {
    LocalServer local(h.io);
    bool closed = false;
    local.serve([&](tcp::socket socket) -> net::awaitable<void> {
        std::string rest;
        co_await read_head(socket, rest);
        co_await write(socket, "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
        // Returns when the forward closes its side, so the flag marks that moment.
        co_await hold(socket);
        closed = true;
    });
    // The stream cannot finish without this credit, which separates the close of the local
    // connection from the end of the stream.
    hold_credit = true;
    start(get(), local.port());
    ASSERT_TRUE(h.fin(stream_id, 0));
    run_until([&] { return closed; });
    EXPECT_TRUE(fin_sent());
    EXPECT_FALSE(reset_sent()) << "the answer's credit is still out";
    hold_credit = false;
    run_until([&] { return done; });
    EXPECT_EQ(body(), "ok");
    EXPECT_EQ(reset_sent(), norvo_wire::ResetCode::Finished);
}

TEST_F(ForwardTest, TheLocalConnectionClosesOnlyOnceTheAnswersFinIsWritten) {
    LocalServer local(h.io);
    std::optional<tcp::socket> kept;
    local.serve([&](tcp::socket socket) -> net::awaitable<void> {
        std::string rest;
        co_await read_head(socket, rest);
        co_await write(socket, "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
        // The check below reads on the test thread, where a blocking receive on an open connection
        // would stop everything.
        socket.non_blocking(true);
        // Moved out to the test, so that the end of the script does not close the connection.
        kept.emplace(std::move(socket));
    });
    start(get(), local.port());
    // The link's writer lags: the answer's frames wait until nothing else is left to run.
    h.log->hold = true;
    ASSERT_TRUE(h.fin(stream_id, 0));
    // One handler at a time, and after each a look at the local connection: the close is seen
    // in the step that made it, before the server's side would notice it.
    auto closed = [&] {
        // Peeks, so nothing is taken from the connection. Only an end of file counts as closed; an
        // open connection gives data or an error that says it would block.
        char c = 0;
        boost::system::error_code ec;
        (void)kept->receive(net::buffer(&c, 1), tcp::socket::message_peek, ec);
        return ec == net::error::eof;
    };
    std::optional<bool> fin_first;
    auto const give_up = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < give_up) {
        h.io.restart();
        // Once nothing is left to run, the held writes are let go first and credit is granted only
        // in later idle rounds. A forward that closed without waiting for its FIN's write would
        // thus be seen closing before the release.
        if (h.io.run_one_for(2ms) == 0) {
            if (h.log->hold && kept) {
                // The answer is in and its frames are queued.
                h.log->release();
            } else {
                grant_credit();
            }
        }
        // Looks once, at the first step that shows the close, and notes whether the FIN was
        // already written then.
        if (kept && !fin_first && closed()) {
            fin_first = fin_sent();
        }
    }
    // An empty value fails too, so a close that was never seen does not pass.
    EXPECT_EQ(fin_first, std::optional(true)) << "a close before the FIN's write holds it up";
    EXPECT_EQ(body(), "ok");
    EXPECT_EQ(reset_sent(), norvo_wire::ResetCode::Finished);
}

TEST_F(ForwardTest, TheServerResettingTheStreamEndsTheForward) {
    LocalServer local(h.io);
    local.serve([&](tcp::socket socket) -> net::awaitable<void> { co_await hold(socket); });
    start(get(), local.port());
    // Comes after the acceptance, for which start has waited, so it hits a stream that the forward
    // has already claimed.
    auto reset = h.reset(stream_id, norvo_wire::ResetCode::Cancelled);
    ASSERT_TRUE(reset) << reset.error().message();
    run_until([&] { return done; });
    EXPECT_FALSE(head_sent());
    EXPECT_TRUE(refusals().empty());
}

// The link's end reaches a forward whose local server holds its answer back: as its token, or
// as the cancellation of its task. Either ends the forward, which closes the local connection.
class LinkEndTest : public ForwardTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LinkEndTest, EndsAForwardWaitingForItsAnswer) {
    bool asked = false;
    bool closed = false;
    LocalServer local(h.io);
    local.serve([&](tcp::socket socket) -> net::awaitable<void> {
        std::string rest;
        auto head = co_await read_head(socket, rest);
        // An empty head means that the connection ended early, and then the test must not take the
        // request as asked.
        asked = !head.empty();
        co_await hold(socket);
        closed = true;
    });
    start(get(), local.port());
    run_until([&] { return asked; });
    EXPECT_FALSE(done);
    auto const ended_at = timer.now();
    // Only one of the two ways is used in each run, so each has to end the forward by itself.
    if (GetParam()) {
        task_stop.emit(net::cancellation_type::terminal);
    } else {
        link.cancel();
    }
    // Waiting for closed as well shows that the local connection does not outlive the forward.
    run_until([&] { return done && closed; });
    // Ended by the link's end, long before the answer's 90 s would have ended it.
    EXPECT_LT(timer.now() - ended_at, 10s);
    EXPECT_FALSE(head_sent());
    EXPECT_TRUE(refusals().empty());
}

INSTANTIATE_TEST_SUITE_P(Forward, LinkEndTest, ::testing::Values(false, true),
                         [](auto const& info) {
                             return info.param ? "TaskCancelled" : "LinkToken";
                         });

// A WebSocket echo server behind the exposure; `close_first` closes the connection after the
// echo, else it waits for the client to end its side.
void echo(LocalServer& local, bool close_first) {
    local.serve([close_first](tcp::socket socket) -> net::awaitable<void> {
        boost::beast::websocket::stream<tcp::socket> ws(std::move(socket));
        auto [ec] = co_await ws.async_accept(tok);
        if (ec) {
            co_return;
        }
        boost::beast::flat_buffer buffer;
        auto [rec, n] = co_await ws.async_read(buffer, tok);
        if (rec) {
            co_return;
        }
        ws.text(true);
        co_await ws.async_write(buffer.data(), tok);
        if (close_first) {
            // Ends the TCP connection without a WebSocket close frame, so the tunnel sees a plain
            // end of the bytes.
            ws.next_layer().shutdown(tcp::socket::shutdown_both);
            co_return;
        }
        buffer.clear();
        // Returns when the client's side ends, and its outcome does not matter: leaving the script
        // closes the connection.
        co_await ws.async_read(buffer, tok);
    });
}

// A masked client text frame.
std::vector<std::uint8_t> client_frame(std::string_view text) {
    // The first byte marks a final text frame. The second has the mask bit and the length, 0x85
    // for "hello", which holds for texts of up to 125 bytes since 126 and 127 announce a longer
    // length field. The mask 1, 2, 3, 4 sits at positions 2 to 5, and the loop applies it in turn:
    // 'h', 0x68, becomes 0x69.
    std::vector<std::uint8_t> out{0x81, static_cast<std::uint8_t>(0x80 | text.size()), 1, 2, 3, 4};
    for (std::size_t i = 0; i < text.size(); ++i) {
        out.push_back(static_cast<std::uint8_t>(text[i]) ^ out[2 + i % 4]);
    }
    return out;
}

class TunnelTest : public ForwardTest {
protected:
    // Upgrades to the echo server and has "hello" echoed.
    void open_and_echo(LocalServer& local) {
        // Admission adds the upgrade and connection fields for "websocket". The flag given to
        // start must say the same, as it is what marks the request as an upgrade for the forward.
        auto request = admitted(
            local.port(),
            {{"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"sec-websocket-version", "13"}},
            GateBody::none(), "websocket");
        start(std::move(request.head), local.port(), GateBody::none(), true);
        run_until([&] { return head_sent().has_value(); });
        auto head = head_sent();
        ASSERT_EQ(head->status, 101);
        for (auto const& header : head->headers) {
            // Names that concern only the local connection are left out of a 101 as well.
            EXPECT_NE(header.name, "upgrade");
            EXPECT_NE(header.name, "connection");
        }
        auto frame = client_frame("hello");
        // Encoded by hand, because h.data fills a frame with one repeated byte. It has number 0,
        // so a FIN sent by a test afterwards is number 1.
        auto bytes =
            norvo_wire::frame::Header{norvo_wire::frame::KIND_DATA, 1, stream_id, 0}.encode(frame);
        ASSERT_TRUE(h.outbox->receive_binary(bytes));
        // The echo has 2 header bytes and 5 of text. Frames from a WebSocket server are not
        // masked, so the text is readable as it is.
        run_until([&] { return body().size() >= 7; });
        EXPECT_EQ(body().substr(0, 7), std::string("\x81\x05hello"));
        EXPECT_EQ(frames()[0].seq, 0u);
    }
};

TEST_F(TunnelTest, TheServerClosingFirstSettlesOnceTheLocalSideCloses) {
    LocalServer local(h.io);
    echo(local, false);
    open_and_echo(local);
    // The forward passes this end on to the echo server, whose last read then returns and closes
    // the local side. That in turn brings the forward's own FIN, and with both directions ended
    // the stream finishes.
    ASSERT_TRUE(h.fin(stream_id, 1));
    run_until([&] { return done; });
    EXPECT_TRUE(fin_sent());
    EXPECT_EQ(reset_sent(), norvo_wire::ResetCode::Finished);
}

TEST_F(TunnelTest, TheLocalSideClosingFirstWaitsForTheServersFin) {
    LocalServer local(h.io);
    echo(local, true);
    open_and_echo(local);
    run_until([&] { return fin_sent(); });
    // Twice the idle limit: once the local side has ended and the FIN is out, silence no longer
    // ends the tunnel, and only the other side's FIN settles it.
    timer.advance(200s);
    run_until([&] { return true; });
    EXPECT_FALSE(done);
    ASSERT_TRUE(h.fin(stream_id, 1));
    run_until([&] { return done; });
    EXPECT_EQ(reset_sent(), norvo_wire::ResetCode::Finished);
}

TEST_F(TunnelTest, AHundredSecondsWithoutTrafficResetsTheTunnel) {
    LocalServer local(h.io);
    echo(local, false);
    open_and_echo(local);
    // Counted from the echo, the last traffic in either direction. The tunnel stays at 99 s and is
    // reset at 100 s, without a FIN since neither side had ended.
    timer.advance(99s);
    run_until([&] { return true; });
    EXPECT_FALSE(done);
    timer.advance(1s);
    run_until([&] { return done; });
    EXPECT_FALSE(fin_sent());
    EXPECT_EQ(reset_sent(), norvo_wire::ResetCode::Cancelled);
}

}  // namespace
}  // namespace norvo_machine::gate
