// Throughput of one link stream under credit against bare WebSocket messages, in the same run:
// 256 MiB each way over a loopback WebSocket, as plain 64 KiB binary messages without credit
// and through one stream of the outbox with a receive window of 131,072 bytes, in three
// alternating rounds whose best times count; then once with a window of 262,144 bytes. Prints
// MB/s and the ratio to the bare messages. Each round also runs the protocol's floor: the same
// frames and credit messages under the same window, with the server's stand-in at both ends
// and no outbox or ledger, so that the stream's distance to it is what the machine's side
// costs and the floor's distance to the bare messages is what the credit traffic costs. Every
// run also prints the CPU time it took, the steadier figure on a busy machine. The stream's
// machine end runs on the machine's own WebSocket carrier, dialled as the link dials it; every
// other end sets TCP_NODELAY as that carrier does.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "../support/table_row.hpp"
#include "link/outbox.hpp"
#include "link/stream.hpp"
#include "machine/link/websocket.hpp"
#include "wire/frame.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Ws = beast::websocket::stream<beast::tcp_stream>;
using namespace norvo_link;
using namespace norvo_wire;

namespace {

std::size_t const TOTAL = std::getenv("NORVO_BENCH_MIB")
                              ? std::strtoul(std::getenv("NORVO_BENCH_MIB"), nullptr, 10) << 20
                              : 256u << 20;
constexpr std::size_t CHUNK = 65'536;
constexpr std::uint64_t EPOCH = 1;
auto const tok = net::as_tuple(net::use_awaitable);

// Every end writes its segments at once, as the machine's carrier and WebSocket servers
// commonly do: with Nagle's wait on one end only, the small tail of each 64 KiB frame written
// in two and the credits behind it wait for the other end's acknowledgements, and the run
// would measure that pairing instead of the frames.
void no_delay(Ws& w) { beast::get_lowest_layer(w).socket().set_option(tcp::no_delay(true)); }

// Two connected WebSockets on loopback: the machine's end and the server's end.
struct Pair {
    std::unique_ptr<Ws> machine;
    std::unique_ptr<Ws> server;
};

net::awaitable<void> accept_one(tcp::acceptor& acceptor, Pair& pair) {
    auto [ec, socket] = co_await acceptor.async_accept(tok);
    pair.server = std::make_unique<Ws>(std::move(socket));
    co_await pair.server->async_accept(tok);
}

net::awaitable<void> connect_one(tcp::endpoint at, Pair& pair) {
    auto ex = co_await net::this_coro::executor;
    pair.machine = std::make_unique<Ws>(ex);
    co_await beast::get_lowest_layer(*pair.machine).async_connect(at, tok);
    co_await pair.machine->async_handshake("127.0.0.1", "/", tok);
}

Pair connect(net::io_context& io) {
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    Pair pair;
    net::co_spawn(io, accept_one(acceptor, pair), net::detached);
    net::co_spawn(io, connect_one(acceptor.local_endpoint(), pair), net::detached);
    io.run();
    io.restart();
    for (auto* w : {pair.machine.get(), pair.server.get()}) {
        w->read_message_max(32u << 20);
        w->auto_fragment(false);
        no_delay(*w);
    }
    // As the machine's carrier sets it up: a 64 KiB frame masked in one write.
    pair.machine->write_buffer_bytes(131072);
    return pair;
}

// A run's wall time and the process's CPU time over it: every end of a run shares this one
// thread, so on a shared machine the CPU time shows the work even when the wall time does not.
struct Took {
    double wall = 0;
    double cpu = 0;
};

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Since {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = cpu_seconds();

    Took took() const {
        return Took{std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count(),
                    cpu_seconds() - cpu};
    }
};

// Bare messages: both ends send TOTAL bytes in CHUNK-byte binary messages and read the other's.
net::awaitable<void> pump_out(Ws& w) {
    std::vector<std::uint8_t> chunk(CHUNK, 'b');
    w.binary(true);
    for (std::size_t sent = 0; sent < TOTAL; sent += CHUNK) {
        co_await w.async_write(net::buffer(chunk), tok);
    }
}

net::awaitable<void> pump_in(Ws& w) {
    beast::flat_buffer buffer;
    for (std::size_t got = 0; got < TOTAL;) {
        auto [ec, n] = co_await w.async_read(buffer, tok);
        if (ec) {
            co_return;
        }
        got += n;
        buffer.consume(n);
    }
}

Took bare_run() {
    net::io_context io;
    auto pair = connect(io);
    Since t0;
    net::co_spawn(io, pump_out(*pair.machine), net::detached);
    net::co_spawn(io, pump_in(*pair.server), net::detached);
    net::co_spawn(io, pump_out(*pair.server), net::detached);
    net::co_spawn(io, pump_in(*pair.machine), net::detached);
    io.run();
    return t0.took();
}

struct StreamRun {
    std::uint32_t window;
    bool machine_in_done = false;
    bool machine_out_done = false;
    bool server_in_done = false;
    bool server_out_done = false;
    // Messages read at either end, for the watchdog.
    std::uint64_t progress = 0;
    // Called after every end's flag is set: stops the context once the run is done.
    std::function<void()> check{};

    bool done() const {
        return machine_in_done && machine_out_done && server_in_done && server_out_done;
    }

    void mark(bool& flag) {
        flag = true;
        if (check) {
            check();
        }
    }
};

// Every run drives its context with `run()`, as the bare messages do; this watchdog stops it
// and reports when nothing was read at any end for five seconds.
class Watchdog {
public:
    Watchdog(net::io_context& io, std::function<std::uint64_t()> progress, char const* what)
        : io_(io), timer_(io), progress_(std::move(progress)), what_(what) {
        look(progress_());
    }

    void cancel() { timer_.cancel(); }

    bool stalled() const { return stalled_; }

private:
    void look(std::uint64_t seen) {
        timer_.expires_after(std::chrono::seconds{5});
        timer_.async_wait([this, seen](boost::system::error_code ec) {
            if (ec) {
                return;
            }
            auto now = progress_();
            if (now == seen) {
                std::fprintf(stderr, "the %s stalled\n", what_);
                stalled_ = true;
                io_.stop();
                return;
            }
            look(now);
        });
    }

    net::io_context& io_;
    net::steady_timer timer_;
    std::function<std::uint64_t()> progress_;
    char const* what_;
    bool stalled_ = false;
};

Envelope control_message(Body body) {
    return Envelope{.v = 1, .epoch = EPOCH, .id = std::nullopt, .body = std::move(body)};
}

// Reads the request body and drops each chunk, which returns its credit; its bytes go back
// for later frames, as the gate gives them back once it wrote them.
net::awaitable<void> drain_stream(std::shared_ptr<norvo_link::stream::Stream> st, StreamRun& run) {
    for (;;) {
        auto got = co_await st->next();
        if (!got || !*got || std::holds_alternative<norvo_link::stream::End>(**got)) {
            run.mark(run.machine_in_done);
            co_return;
        }
        ++run.progress;
        norvo_link::give_frame_bytes(std::move(std::get<norvo_link::stream::Data>(**got).bytes));
    }
}

// The machine's consumer of the stream: reads and drops the request body, sends the answer.
net::awaitable<void> machine_consumer(norvo_link::stream::Pending pending, Ledger ledger,
                                      StreamRun& run) {
    auto claim = norvo_link::stream::claim(std::move(pending));
    auto s = co_await std::move(claim);
    if (!s) {
        co_return;
    }
    auto shared = std::make_shared<norvo_link::stream::Stream>(std::move(*s));
    auto ex = co_await net::this_coro::executor;
    net::co_spawn(ex, drain_stream(shared, run), net::detached);
    std::uint64_t seq = 0;
    // One token for every frame, as the gate passes its job's.
    CancelToken never;
    for (std::size_t sent = 0; sent < TOTAL; sent += CHUNK) {
        // As the gate makes them: with room for the frame's header in front. The send takes
        // the bytes, so each frame has its own; like the bare messages' one chunk, they are
        // not written over.
        auto bytes = norvo_link::frame_bytes(CHUNK);
        FrameInput frame{shared->id(), seq++, std::move(bytes), frame::HEADER_BYTES};
        auto op = shared->send(std::move(frame), never);
        bool ok = co_await std::move(op);
        if (!ok) {
            co_return;
        }
    }
    FrameInput fin{shared->id(), seq, std::nullopt};
    auto op = shared->send(std::move(fin), never);
    (void)co_await std::move(op);
    // The handle is kept until the stream finished: dropping it earlier would reset it.
    auto wake = Wake::make(ex);
    auto sub = ledger.change_signal().subscribe(wake);
    for (;;) {
        auto finished = shared->try_finish();
        if (!finished || *finished) {
            break;
        }
        co_await wake->wait();
    }
    run.mark(run.machine_out_done);
}

// The machine's end on its own carrier, and the server's end.
struct CarrierPair {
    norvo_machine::link::Link machine;
    std::unique_ptr<Ws> server;
};

net::awaitable<void> accept_carrier(tcp::acceptor& acceptor, CarrierPair& pair) {
    auto [ec, socket] = co_await acceptor.async_accept(tok);
    pair.server = std::make_unique<Ws>(std::move(socket));
    pair.server->set_option(
        beast::websocket::stream_base::decorator([](beast::websocket::response_type& res) {
            res.set(beast::http::field::sec_websocket_protocol, norvo_machine::link::subprotocol);
        }));
    co_await pair.server->async_accept(tok);
}

net::awaitable<void> dial_carrier(tcp::endpoint at, CarrierPair& pair) {
    // GCC 12 may destroy temporaries of a co_await expression twice: the operation first.
    norvo_machine::link::Dial d{.url = "ws://127.0.0.1:" + std::to_string(at.port()) + "/",
                                .max_size = 32u << 20};
    auto op = norvo_machine::link::dial(std::move(d));
    auto link = co_await std::move(op);
    if (!link) {
        std::fprintf(stderr, "the carrier's dial failed: %s\n", link.error().message().c_str());
        std::_Exit(1);
    }
    pair.machine = std::move(*link);
}

CarrierPair connect_carrier(net::io_context& io) {
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    CarrierPair pair;
    net::co_spawn(io, accept_carrier(acceptor, pair), net::detached);
    net::co_spawn(io, dial_carrier(acceptor.local_endpoint(), pair), net::detached);
    io.run();
    io.restart();
    pair.server->read_message_max(32u << 20);
    pair.server->auto_fragment(false);
    no_delay(*pair.server);
    return pair;
}

// The machine's read loop on the carrier: messages handed over, as the link session's are.
net::awaitable<void> carrier_reader(norvo_machine::link::RecvHalf& recv, Outbox outbox,
                                    StreamRun& run) {
    for (;;) {
        auto got = co_await recv.recv();
        if (!got) {
            co_return;
        }
        if (auto* text = std::get_if<std::string>(&*got)) {
            auto env = Envelope::from_json(*text);
            if (!env) {
                co_return;
            }
            if (std::holds_alternative<StreamOpen>(env->body)) {
                auto pending = outbox.admit_stream(*env, *WindowSize::of(run.window));
                if (!pending) {
                    co_return;
                }
                auto ex = co_await net::this_coro::executor;
                net::co_spawn(ex, machine_consumer(std::move(*pending), outbox.ledger(), run),
                              net::detached);
            } else if (!outbox.stream_control(*env, std::nullopt)) {
                co_return;
            }
        } else if (!outbox.receive_binary(std::move(std::get<std::vector<std::uint8_t>>(*got)))) {
            co_return;
        }
    }
}

// The server's end: opens the stream, sends TOTAL bytes under the machine's window, reads the
// answer and credits every frame as it arrives.
class Server {
    // A data frame as a server writes it: its header, then the payload from where it lies.
    struct DataFrame {
        std::vector<std::uint8_t> head;
        std::span<std::uint8_t const> payload;
    };

    using Item = std::variant<std::string, std::vector<std::uint8_t>, DataFrame>;

public:
    /// With `known_window`, the peer's window is taken as granted and no opening is sent: the
    /// floor's two ends.
    Server(Ws& ws, StreamRun& run, std::uint64_t known_window = 0)
        : ws_(ws), run_(run), accept_window_(known_window) {}

    net::awaitable<void> writer() {
        auto wake = Wake::make(co_await net::this_coro::executor);
        wake_writer_ = wake;
        for (;;) {
            while (!out_.empty()) {
                auto item = std::move(out_.front());
                out_.pop_front();
                if (sender_wake_) {
                    sender_wake_->fire();
                }
                boost::system::error_code ec;
                if (auto* text = std::get_if<std::string>(&item)) {
                    ws_.text(true);
                    std::tie(ec, std::ignore) = co_await ws_.async_write(net::buffer(*text), tok);
                } else if (auto* data = std::get_if<DataFrame>(&item)) {
                    ws_.binary(true);
                    std::array<net::const_buffer, 2> parts{net::buffer(data->head),
                                                           net::buffer(data->payload)};
                    std::tie(ec, std::ignore) = co_await ws_.async_write(parts, tok);
                } else {
                    ws_.binary(true);
                    std::tie(ec, std::ignore) = co_await ws_.async_write(
                        net::buffer(std::get<std::vector<std::uint8_t>>(item)), tok);
                }
                if (ec) {
                    co_return;
                }
            }
            if (closed_) {
                co_return;
            }
            co_await wake->wait();
        }
    }

    void queue(Item item) {
        out_.push_back(std::move(item));
        if (wake_writer_) {
            wake_writer_->fire();
        }
    }

    void queue(Envelope const& e) {
        out_.emplace_back(std::in_place_index<0>, e.to_json().value());
        if (wake_writer_) {
            wake_writer_->fire();
        }
    }

    net::awaitable<void> sender() {
        auto wake = Wake::make(co_await net::this_coro::executor);
        sender_wake_ = wake;
        if (accept_window_ == 0) {
            queue(control_message(
                StreamOpen{StreamId(1), Purpose::Http, *WindowSize::of(run_.window)}));
        }
        std::vector<std::uint8_t> payload(CHUNK, 's');
        std::uint64_t seq = 0;
        for (std::size_t sent = 0; sent < TOTAL;) {
            bool room =
                accept_window_ && charged_ + CHUNK - credited_ <= accept_window_ && out_.size() < 8;
            if (!room) {
                co_await wake->wait();
                continue;
            }
            queue(DataFrame{frame::Header{frame::KIND_DATA, 1, 1, seq++}.encode({}), payload});
            charged_ += CHUNK;
            sent += CHUNK;
        }
        queue(Item(std::in_place_index<1>, frame::Header{frame::KIND_FIN, 1, 1, seq}.encode({})));
        run_.mark(run_.server_out_done);
    }

    net::awaitable<void> reader() {
        beast::flat_buffer buffer;
        std::uint64_t received_charge = 0;
        for (;;) {
            auto [ec, n] = co_await ws_.async_read(buffer, tok);
            if (ec) {
                co_return;
            }
            ++run_.progress;
            auto data = buffer.data();
            std::span<std::uint8_t const> bytes(static_cast<std::uint8_t const*>(data.data()),
                                                data.size());
            if (ws_.got_text()) {
                auto env = Envelope::from_json(
                    std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
                if (env) {
                    if (auto* a = std::get_if<StreamAccept>(&env->body)) {
                        accept_window_ = a->receive_window.bytes();
                    } else if (auto* c = std::get_if<FlowCredit>(&env->body)) {
                        credited_ = c->consumed;
                    }
                    if (sender_wake_) {
                        sender_wake_->fire();
                    }
                }
            } else if (auto d = frame::decode(bytes); d) {
                if (auto* s = std::get_if<frame::StreamFrame>(&*d)) {
                    if (!s->data) {
                        run_.mark(run_.server_in_done);
                    } else {
                        received_charge += std::max<std::size_t>(s->data->size(), 1024);
                        queue(control_message(
                            FlowCredit{Channel::stream(StreamId(1)), received_charge}));
                    }
                }
            }
            buffer.consume(n);
        }
    }

    void close() {
        closed_ = true;
        if (wake_writer_) {
            wake_writer_->fire();
        }
    }

private:
    Ws& ws_;
    StreamRun& run_;
    std::deque<Item> out_;
    WakePtr wake_writer_;
    WakePtr sender_wake_;
    std::uint64_t accept_window_ = 0;
    std::uint64_t charged_ = 0;
    std::uint64_t credited_ = 0;
    bool closed_ = false;
};

Took stream_run(std::uint32_t window) {
    net::io_context io;
    auto pair = connect_carrier(io);
    SteadyClock clock;
    auto made = queues(true, EPOCH, clock);
    CancelToken session;
    StreamRun run{window};
    Server server(*pair.server, run);
    Since t0;
    net::co_spawn(io, write(std::move(made.second), std::move(pair.machine.send), session),
                  net::detached);
    net::co_spawn(io, carrier_reader(*pair.machine.recv, made.first, run), net::detached);
    net::co_spawn(io, server.writer(), net::detached);
    net::co_spawn(io, server.reader(), net::detached);
    net::co_spawn(io, server.sender(), net::detached);
    run.check = [&] {
        if (run.done()) {
            io.stop();
        }
    };
    Watchdog watchdog(
        io, [&] { return run.progress; }, "stream");
    io.run();
    Took elapsed = t0.took();
    if (watchdog.stalled()) {
        std::fprintf(stderr, "the stream: in %d out %d, server in %d out %d\n", run.machine_in_done,
                     run.machine_out_done, run.server_in_done, run.server_out_done);
        // Its tasks that wait for nothing would keep the context from ending.
        std::_Exit(1);
    }
    io.restart();
    watchdog.cancel();
    session.cancel();
    server.close();
    made.first.ledger().retire();
    beast::get_lowest_layer(*pair.server).close();
    io.run();
    return elapsed;
}

// The floor: the server's stand-in at both ends of the link, each granting `window`.
Took floor_run(std::uint32_t window) {
    net::io_context io;
    auto pair = connect(io);
    StreamRun machine_end{window};
    StreamRun server_end{window};
    Server machine(*pair.machine, machine_end, window);
    Server server(*pair.server, server_end, window);
    Since t0;
    for (auto* end : {&machine, &server}) {
        net::co_spawn(io, end->writer(), net::detached);
        net::co_spawn(io, end->reader(), net::detached);
        net::co_spawn(io, end->sender(), net::detached);
    }
    auto done = [&] {
        return machine_end.server_in_done && machine_end.server_out_done &&
               server_end.server_in_done && server_end.server_out_done;
    };
    for (auto* end : {&machine_end, &server_end}) {
        end->check = [&] {
            if (done()) {
                io.stop();
            }
        };
    }
    Watchdog watchdog(
        io, [&] { return machine_end.progress + server_end.progress; }, "floor");
    io.run();
    Took elapsed = t0.took();
    if (watchdog.stalled()) {
        std::_Exit(1);
    }
    io.restart();
    watchdog.cancel();
    machine.close();
    server.close();
    beast::get_lowest_layer(*pair.machine).close();
    beast::get_lowest_layer(*pair.server).close();
    io.run();
    return elapsed;
}

double mb_per_s(double seconds) { return 2.0 * TOTAL / 1e6 / seconds; }

}  // namespace

int main() {
    // NORVO_BENCH_ONLY=bare|stream|floor runs that one once and prints no table row: for
    // profiling one of them under perf or strace.
    if (char const* only = std::getenv("NORVO_BENCH_ONLY")) {
        std::string_view one(only);
        Took t = one == "bare"    ? bare_run()
                 : one == "floor" ? floor_run(131'072u)
                                  : stream_run(131'072u);
        std::printf("%s %.1f MB/s, %.0f ms CPU\n", only, mb_per_s(t.wall), t.cpu * 1e3);
        return 0;
    }
    // The bare messages and the stream alternate, three rounds each, and each keeps its best
    // time: on a shared machine a burst of other work would otherwise land on one of them only.
    constexpr int ROUNDS = 3;
    Took bare{1e30, 1e30};
    Took stream{1e30, 1e30};
    Took floor{1e30, 1e30};
    auto keep_best = [](Took& best, Took t) {
        best.wall = std::min(best.wall, t.wall);
        best.cpu = std::min(best.cpu, t.cpu);
    };
    for (int round = 0; round < ROUNDS; ++round) {
        Took b = bare_run();
        Took s = stream_run(131'072u);
        Took f = floor_run(131'072u);
        std::printf(
            "round %d: bare %.1f MB/s (%.0f ms CPU), one stream, window 131072, %.1f MB/s (%.2f; "
            "%.0f ms CPU), floor %.1f MB/s (%.2f; %.0f ms CPU)\n",
            round + 1, mb_per_s(b.wall), b.cpu * 1e3, mb_per_s(s.wall), b.wall / s.wall,
            s.cpu * 1e3, mb_per_s(f.wall), b.wall / f.wall, f.cpu * 1e3);
        keep_best(bare, b);
        keep_best(stream, s);
        keep_best(floor, f);
    }
    std::printf("bare 64 KiB messages, both ways: %.1f MB/s, %.0f ms CPU\n", mb_per_s(bare.wall),
                bare.cpu * 1e3);
    std::printf(
        "one stream, window 131072, both ways: %.1f MB/s (%.2f of bare), %.0f ms CPU (bare's "
        "CPU %.2f of it)\n",
        mb_per_s(stream.wall), bare.wall / stream.wall, stream.cpu * 1e3, bare.cpu / stream.cpu);
    std::printf(
        "floor, the same frames and credits without the machine's side, window 131072: %.1f MB/s "
        "(%.2f of bare; the stream %.2f of it), %.0f ms CPU (bare's CPU %.2f of it; the "
        "stream's %.2f of it)\n",
        mb_per_s(floor.wall), bare.wall / floor.wall, floor.wall / stream.wall, floor.cpu * 1e3,
        bare.cpu / floor.cpu, floor.cpu / stream.cpu);
    Took wide = stream_run(262'144u);
    std::printf("one stream, window 262144, both ways: %.1f MB/s (%.2f of bare), %.0f ms CPU\n",
                mb_per_s(wide.wall), bare.wall / wide.wall, wide.cpu * 1e3);
    char o[32], p[48];
    std::snprintf(o, sizeof o, "%.1f MB/s", mb_per_s(stream.wall));
    std::snprintf(p, sizeof p, "%.1f MB/s bare 64 KiB messages", mb_per_s(bare.wall));
    norvo_bench::table_row("one link stream, both ways", o, p, bare.wall / stream.wall,
                           "at least 0.9 of bare", bare.wall / stream.wall >= 0.9);
    // The same frames and credits between two stand-ins: what the credits leave of the bare
    // messages, which no stream under this window can pass.
    std::snprintf(o, sizeof o, "%.1f MB/s", mb_per_s(floor.wall));
    norvo_bench::table_row("floor of one link stream, its frames and credits alone (informational)",
                           o, p, bare.wall / floor.wall, "-", std::nullopt);
    return 0;
}
