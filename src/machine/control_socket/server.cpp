#include "machine/control_socket/server.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ipc/frame.hpp"
#include "machine/control/blocking.hpp"
#include "machine/control_socket/greet.hpp"
#include "observe/log.hpp"
#include "platform/sys.hpp"
#include "platform/unique_fd.hpp"

namespace norvo_machine::control_socket {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using control_transport::Accepted;
using control_transport::Answer;
using control_transport::Event;
using control_transport::Request;
using control_transport::Stream;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;

namespace {

constexpr auto tok = net::as_tuple(net::use_awaitable);
constexpr auto accept_retry = std::chrono::milliseconds{100};

std::uint32_t be32(std::array<unsigned char, 4> const& b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

std::string read_failure(boost::system::error_code ec, bool started) {
    if (ec == net::error::eof) {
        return started ? "failed to fill whole buffer" : "unexpected end of file";
    }
    return ec.message();
}

void put_u32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

std::string frame_of(std::string const& json) {
    std::string frame;
    frame.reserve(json.size() + 8);
    put_u32(frame, static_cast<std::uint32_t>(json.size()));
    frame += json;
    put_u32(frame, 0);
    return frame;
}

std::string busy_frame() {
    return frame_of(control_transport::encode(
        Answer::err(0, ToolError{ErrorCode::busy, "too many control connections", std::nullopt})));
}

// What the frame reader hands the connection loop, and the reader's own wake-up for space.
struct Inbox {
    std::deque<ReadItem> items;
    std::size_t capacity = 8;
    bool reader_done = false;
    norvo_link::WakePtr loop_wake;
    norvo_link::WakePtr reader_wake;
    // Kept by the loop for the reader's own answers (see answers_now).
    bool hello_done = false;
    bool subscribed = false;
    // The loop waits for its next source with nothing at hand.
    bool loop_idle = false;
    // The reader is answering a request itself; the loop touches nothing meanwhile.
    bool reader_answering = false;
    // The reader's answer could not be written: the connection ends.
    bool write_failed = false;
    // A whole first request (or the stream's end) has been read.
    bool first_read = false;
    // None came in time, and the reader was stopped.
    bool silent = false;
};

constexpr std::string_view silent_text = "no whole request came in time";

// A request the reader may answer itself, as the loop would: the loop is idle with nothing
// queued, so the request is the only source it could take next. Greetings, subscriptions,
// subscribed connections (their events take turns with answers) and a stopping connection go
// through the loop.
bool answers_now(Inbox const& inbox, Request const& request, norvo_link::CancelToken const& stop) {
    return inbox.loop_idle && inbox.items.empty() && inbox.hello_done && !inbox.subscribed &&
           request.op != "subscribe" && !stop.cancelled();
}

net::awaitable<bool> write_answer(Stream& stream, std::chrono::nanoseconds bound, Answer a);
net::awaitable<bool> write_bounded(Stream& stream, std::string_view frame,
                                   std::chrono::nanoseconds bound);

// The answer frame of a request past the greeting other than subscribe. status.get's text may
// be one the control object gave before, so it is framed as text.
net::awaitable<std::string> answer_frame(control::Control& control,
                                         control_transport::PeerFacts facts, Request request) {
    if (request.op == "status.get") {
        auto text = co_await control.status_text();
        if (text) {
            co_return control_transport::encode_ok_frame(request.id, **text);
        }
        co_return control_transport::encode_frame(Answer::err(request.id, std::move(text).error()));
    }
    auto r = co_await control.handle(facts, std::move(request.op), std::move(request.args));
    co_return control_transport::encode_frame(r ? Answer::ok(request.id, std::move(*r))
                                                : Answer::err(request.id, std::move(r).error()));
}

net::awaitable<void> reader_task(std::shared_ptr<Stream> stream, std::shared_ptr<Inbox> inbox,
                                 control::ControlPtr control, control_transport::PeerFacts facts,
                                 norvo_link::CancelToken stop, std::chrono::nanoseconds bound) {
    ReadAhead ahead;
    for (;;) {
        while (inbox->items.size() >= inbox->capacity && !inbox->reader_done) {
            co_await inbox->reader_wake->wait();
        }
        if (inbox->reader_done) {
            break;
        }
        auto item = co_await read_request(*stream, ahead);
        if (inbox->silent) {
            item = BadMessage{std::string(silent_text)};
        }
        inbox->first_read = true;
        bool last = !std::holds_alternative<Request>(item);
        if (inbox->reader_done) {
            break;
        }
        if (auto* request = std::get_if<Request>(&item);
            request && answers_now(*inbox, *request, stop)) {
            // Answered on this turn, without handing the request to the loop and waking it.
            inbox->reader_answering = true;
            auto frame = co_await answer_frame(*control, facts, std::move(*request));
            bool const written = co_await write_bounded(*stream, frame, bound);
            inbox->reader_answering = false;
            if (!written) {
                inbox->write_failed = true;
                break;
            }
            if (!inbox->loop_idle) {
                // The loop woke meanwhile and waits for the answer to be out.
                inbox->loop_wake->fire();
            }
            continue;
        }
        inbox->items.push_back(std::move(item));
        inbox->loop_wake->fire();
        if (last) {
            break;
        }
    }
    inbox->reader_done = true;
    inbox->loop_wake->fire();
}

// The socket in non-blocking mode for the attempts below; asynchronous operations are not
// affected by it.
bool make_non_blocking(Stream& stream) {
    boost::system::error_code ec;
    if (!stream.non_blocking()) {
        stream.non_blocking(true, ec);
    }
    return !ec;
}

bool would_block(boost::system::error_code ec) {
    return ec == net::error::would_block || ec == net::error::try_again;
}

// Fills `buffer` with what the socket holds now and waits only for the rest: a frame that has
// arrived whole is read without a trip through the scheduler.
net::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_exact(
    Stream& stream, net::mutable_buffer buffer) {
    std::size_t got = 0;
    if (make_non_blocking(stream)) {
        while (got < buffer.size()) {
            boost::system::error_code ec;
            got += stream.read_some(net::buffer(buffer + got), ec);
            if (would_block(ec)) {
                break;
            }
            if (ec) {
                co_return std::tuple{ec, got};
            }
        }
    }
    if (got == buffer.size()) {
        co_return std::tuple{boost::system::error_code{}, got};
    }
    auto [ec, n] = co_await net::async_read(stream, net::buffer(buffer + got), tok);
    co_return std::tuple{ec, got + n};
}

// Reads into `ahead` until it holds `want` bytes (at most its capacity): what the socket holds
// now at once, then after each wait for more.
net::awaitable<boost::system::error_code> fill(Stream& stream, ReadAhead& ahead, std::size_t want) {
    bool const non_blocking = make_non_blocking(stream);
    while (ahead.size() < want) {
        boost::system::error_code ec;
        std::size_t n = 0;
        // With nothing held the next request has seldom arrived: the reactor's own read tries
        // the socket once and then waits for it, where a read of ours and a wait would try it and
        // then register the wait anew.
        if (non_blocking && ahead.size() > 0) {
            n = stream.read_some(ahead.room(), ec);
            if (would_block(ec)) {
                auto [wec] = co_await stream.async_wait(Stream::wait_read, tok);
                if (wec) {
                    co_return wec;
                }
                continue;
            }
        } else {
            auto [rec, rn] = co_await stream.async_read_some(ahead.room(), tok);
            ec = rec;
            n = rn;
        }
        if (ec) {
            co_return ec;
        }
        ahead.filled(n);
    }
    co_return boost::system::error_code{};
}

std::uint32_t take_be32(ReadAhead& ahead) {
    std::array<unsigned char, 4> b{};
    std::memcpy(b.data(), ahead.data(), b.size());
    ahead.consume(b.size());
    return be32(b);
}

// Writes one frame within the bound. False when the write failed or ran out of time. What the
// socket takes at once is written at once; only the rest waits, under the bound.
net::awaitable<bool> write_bounded(Stream& stream, std::string_view frame,
                                   std::chrono::nanoseconds bound) {
    if (frame.size() > norvo_ipc::max_json_bytes + 8) {
        co_return false;
    }
    std::size_t sent = 0;
    if (make_non_blocking(stream)) {
        while (sent < frame.size()) {
            boost::system::error_code ec;
            sent += stream.write_some(net::buffer(frame.substr(sent)), ec);
            if (would_block(ec)) {
                break;
            }
            if (ec) {
                co_return false;
            }
        }
    }
    if (sent == frame.size()) {
        co_return true;
    }
    net::steady_timer timer(co_await net::this_coro::executor, bound);
    auto rest = frame.substr(sent);
    auto result =
        co_await (net::async_write(stream, net::buffer(rest), tok) || timer.async_wait(tok));
    if (result.index() != 0) {
        co_return false;
    }
    auto [ec, n] = std::get<0>(result);
    co_return !ec;
}

net::awaitable<bool> write_answer(Stream& stream, std::chrono::nanoseconds bound, Answer a) {
    auto frame = control_transport::encode_frame(a);
    co_return co_await write_bounded(stream, frame, bound);
}

net::awaitable<bool> write_event(Stream& stream, std::chrono::nanoseconds bound, std::string name,
                                 boost::json::value data) {
    auto frame = control_transport::encode_frame(Event{std::move(name), std::move(data)});
    co_return co_await write_bounded(stream, frame, bound);
}

bool wants_topic(Topics const& topics, std::string_view name) {
    return topics && std::find(topics->begin(), topics->end(), name) != topics->end();
}

}  // namespace

void ReadAhead::consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) {
        begin_ = end_ = 0;
    }
}

net::mutable_buffer ReadAhead::room() {
    if (begin_ > 0) {
        std::memmove(bytes_.get(), bytes_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    return net::buffer(bytes_.get() + end_, capacity - end_);
}

net::awaitable<ReadItem> read_request(Stream& stream, ReadAhead& ahead) {
    if (auto ec = co_await fill(stream, ahead, 4)) {
        if (ec == net::error::eof && ahead.size() == 0) {
            co_return StreamEnd{};
        }
        co_return BadMessage{read_failure(ec, ahead.size() > 0)};
    }
    std::uint32_t size = take_be32(ahead);
    if (size > max_request_bytes) {
        co_return BadMessage{norvo_ipc::too_big("request", size, max_request_bytes).text};
    }
    std::string json(size, '\0');
    std::size_t const held = std::min<std::size_t>(size, ahead.size());
    std::memcpy(json.data(), ahead.data(), held);
    ahead.consume(held);
    if (held < size) {
        // A large frame's rest goes straight into its text.
        auto [jec, jn] = co_await read_exact(stream, net::buffer(json.data() + held, size - held));
        if (jec) {
            co_return BadMessage{read_failure(jec, true)};
        }
    }
    if (auto ec = co_await fill(stream, ahead, 4)) {
        co_return BadMessage{read_failure(ec, true)};
    }
    if (take_be32(ahead) != 0) {
        co_return BadMessage{"the control socket takes no blob"};
    }
    auto request = norvo_json::decode<Request>(json);
    if (!request) {
        co_return BadMessage{request.error().message()};
    }
    co_return std::move(*request);
}

net::awaitable<void> connection(Accepted accepted, control::ControlPtr control,
                                norvo_link::CancelToken stop, norvo_link::Semaphore::Permit permit,
                                ServeOptions options) {
    auto executor = co_await net::this_coro::executor;
    auto facts = accepted.facts;
    facts.process = accepted.peer;
    if (!accepted.peer && options.app) {
        // Without the process's pidfd or its end of the socket no mark can be given.
        NORVO_DEBUG("norvo_machine::control_socket",
                    "the connecting process could not be read: no signed-app mark");
    }
    if (accepted.peer && options.app) {
        auto peer = *accepted.peer;
        auto app = options.app;
        auto job = [peer, app] { return control_transport::is_signed_app(peer, app); };
        auto mark = co_await control::blocking(control->blocking_pool(), std::move(job));
        facts.signed_app = mark.value_or(false);
    }
    auto stream = std::make_shared<Stream>(std::move(accepted.io));

    auto wake = norvo_link::Wake::make(executor);
    // A wake-up waits on a timer at the end of time. While it is the earliest timer of the home
    // thread, every wait sets the reactor's timer descriptor again (a system call per request);
    // this timer, far off but sooner, keeps it from ever being the earliest. It never expires
    // in practice and goes with the connection.
    net::steady_timer far_off(executor, std::chrono::hours{24 * 365});
    far_off.async_wait([](boost::system::error_code) {});
    auto inbox = std::make_shared<Inbox>();
    inbox->capacity = options.queue;
    inbox->loop_wake = wake;
    inbox->reader_wake = norvo_link::Wake::make(executor);
    auto events = control->subscribe();
    events.watch(wake);
    auto stop_sub = stop.subscribe(wake);
    net::co_spawn(executor, reader_task(stream, inbox, control, facts, stop, options.write_bound),
                  net::detached);
    // A connection that sends no whole request in time holds a slot for nobody: its reading
    // side is shut, so the reader's wait and every later read end, and the loop refuses it.
    // Runs on this executor, as the reader does.
    net::steady_timer first_request(executor, options.first_request_bound);
    first_request.async_wait([stream, inbox](boost::system::error_code ec) {
        if (ec || inbox->first_read) {
            return;
        }
        NORVO_DEBUG("norvo_machine::control_socket", "silent control connection closed");
        inbox->silent = true;
        boost::system::error_code ignored;
        stream->shutdown(Stream::shutdown_receive, ignored);
    });

    // Kept in the inbox, where the reader looks too.
    bool& hello_done = inbox->hello_done;
    bool stage_viewer = false;
    Topics topics;
    std::minstd_rand rng(static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(inbox.get())));

    auto const bound = options.write_bound;
    // Each source returns: 0 nothing ready, 1 handled, 2 end the connection.
    bool running = true;
    while (running) {
        if (inbox->reader_answering) {
            co_await wake->wait();
            continue;
        }
        if (inbox->write_failed) {
            break;
        }
        int handled = 0;
        int first = static_cast<int>(rng() % 3);
        for (int k = 0; k < 3 && handled == 0; ++k) {
            switch ((first + k) % 3) {
                case 0:
                    if (stop.cancelled()) {
                        // Built before the await: GCC 12 miscompiles braced literals in it.
                        boost::json::value data = boost::json::object{{"reason", "stopping"}};
                        co_await write_event(*stream, bound, std::string("shutdown"),
                                             std::move(data));
                        handled = 2;
                    }
                    break;
                case 1: {
                    if (inbox->items.empty()) {
                        if (inbox->reader_done) {
                            handled = 2;
                        }
                        break;
                    }
                    auto item = std::move(inbox->items.front());
                    inbox->items.pop_front();
                    inbox->reader_wake->fire();
                    if (std::holds_alternative<StreamEnd>(item)) {
                        handled = 2;
                        break;
                    }
                    if (auto* bad = std::get_if<BadMessage>(&item)) {
                        auto refusal =
                            Answer::err(0, ToolError{ErrorCode::bad_args,
                                                     "bad message: " + bad->text, std::nullopt});
                        co_await write_answer(*stream, bound, std::move(refusal));
                        handled = 2;
                        break;
                    }
                    auto& request = std::get<Request>(item);
                    handled = 1;
                    if (!hello_done) {
                        first_request.cancel();
                    }
                    if (!hello_done) {
                        auto g = greet(control->hello(), facts, request, hello_done);
                        if (!co_await write_answer(*stream, bound, g.answer) || g.close) {
                            handled = 2;
                        }
                    } else if (request.op == "subscribe") {
                        auto r = subscribe(request.args, topics);
                        // A connection that shows stages counts as a viewer while its topics
                        // hold "stage", refused subscriptions leaving them as they were.
                        bool wants_stage = wants_topic(topics, "stage");
                        if (wants_stage && !stage_viewer) {
                            control->stage_door().add_viewer();
                        } else if (!wants_stage && stage_viewer) {
                            control->stage_door().remove_viewer();
                        }
                        stage_viewer = wants_stage;
                        inbox->subscribed = topics.has_value();
                        Answer a = r ? Answer::ok(request.id, std::move(*r))
                                     : Answer::err(request.id, std::move(r).error());
                        if (!co_await write_answer(*stream, bound, std::move(a))) {
                            handled = 2;
                        }
                    } else {
                        auto frame = co_await answer_frame(*control, facts, std::move(request));
                        if (!co_await write_bounded(*stream, frame, bound)) {
                            handled = 2;
                        }
                    }
                    break;
                }
                case 2: {
                    // An unsubscribed connection leaves events in its receiver.
                    if (!topics) {
                        break;
                    }
                    auto got = events.try_recv();
                    if (auto* e = std::get_if<control::EventPtr>(&got)) {
                        handled = 1;
                        if (wants(topics, (*e)->topic) &&
                            !co_await write_bounded(*stream, (*e)->frame(), bound)) {
                            handled = 2;
                        }
                    } else if (auto* lag = std::get_if<control::Lagged>(&got)) {
                        handled = 1;
                        boost::json::value data = boost::json::object{{"missed", lag->missed}};
                        if (!co_await write_event(*stream, bound, std::string("events.lagged"),
                                                  std::move(data))) {
                            handled = 2;
                        }
                    } else if (std::holds_alternative<control::Closed>(got)) {
                        handled = 2;
                    }
                    break;
                }
            }
        }
        if (handled == 2) {
            running = false;
        } else if (handled == 0) {
            inbox->loop_idle = true;
            co_await wake->wait();
            inbox->loop_idle = false;
        }
    }

    if (stage_viewer) {
        control->stage_door().remove_viewer();
    }
    // Stop the reader and wait until it has let go of the stream.
    inbox->reader_done = true;
    boost::system::error_code ignored;
    stream->cancel(ignored);
    inbox->reader_wake->fire();
    // Given back before the peer can see the end: the socket closes only when the last of the
    // stream's holders lets go, so a peer that saw it may connect again at once.
    permit.release();
}

net::awaitable<void> serve(control_transport::Listener listener, control::ControlPtr control,
                           norvo_link::CancelToken stop, ServeOptions options) {
    norvo_link::Semaphore permits(options.max_connections);
    auto io = listener.get_executor();
    auto const refusal = busy_frame();
    for (;;) {
        // The operators flatten the accept's variant: its three alternatives, then the stop.
        auto outcome = co_await (control_transport::accept_user(listener) || stop.wait());
        if (outcome.index() == 3 || stop.cancelled()) {
            break;
        }
        if (std::holds_alternative<control_transport::Refused>(outcome)) {
            continue;
        }
        if (auto* ec = std::get_if<boost::system::error_code>(&outcome)) {
            auto text = ec->message();
            if (*ec == net::error::operation_not_supported) {
                NORVO_WARN("norvo_machine::control_socket", "control transport unavailable",
                           {"error", text});
                co_return;
            }
            NORVO_WARN("norvo_machine::control_socket", "control socket accept failed",
                       {"error", text});
            net::steady_timer pause(co_await net::this_coro::executor, accept_retry);
            co_await pause.async_wait(tok);
            continue;
        }
        auto& conn = std::get<control_transport::Accepted>(outcome);
        auto [taken, permit] = permits.try_acquire();
        if (taken != norvo_link::Semaphore::Taken::Yes) {
            // One write that must not wait: a peer whose socket does not take the whole
            // refusal at once is closed without it, so it cannot stall the accept loop.
            boost::system::error_code ec;
            conn.io.non_blocking(true, ec);
            if (!ec) {
                conn.io.write_some(net::buffer(refusal), ec);
            }
            conn.io.close(ec);
            continue;
        }
        // The process is taken now, before anything else runs, while it is the one that
        // connected.
        control_transport::take_process(conn);
        if (options.homes) {
            // The stream moves to the connection's home, so its reads and writes complete on
            // the thread that decides on them.
            auto home = options.homes();
            boost::system::error_code ec;
            auto const protocol = conn.io.local_endpoint(ec).protocol();
            int const fd = conn.io.release(ec);
            if (ec) {
                NORVO_WARN("norvo_machine::control_socket", "control connection not moved",
                           {"error", ec.message()});
                conn.io.close(ec);
                continue;
            }
            norvo_platform::UniqueFd owned(fd);
            control_transport::Stream moved(home);
            moved.assign(protocol, owned.get(), ec);
            if (ec) {
                continue;
            }
            (void)owned.release();
            conn.io = std::move(moved);
            net::co_spawn(home,
                          connection(std::move(conn), control, stop, std::move(permit), options),
                          net::detached);
            continue;
        }
        net::co_spawn(net::make_strand(io),
                      connection(std::move(conn), control, stop, std::move(permit), options),
                      net::detached);
    }
    boost::system::error_code ignored;
    listener.close(ignored);
    (void)norvo_platform::sys::unlink(control->dir() / "control.sock");
    permits.close();
}

}  // namespace norvo_machine::control_socket
