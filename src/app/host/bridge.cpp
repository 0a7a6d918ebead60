/*
 * Talks to the machine over a Unix socket with framed JSON. `open` connects and says hello, and
 * `exchange` sends one request and reads until the matching answer. `Control::call` builds on both
 * to keep one connection for requests, renewing it when it breaks, and `watch` uses them to hold a
 * separate connection for events. Failures come in two kinds: `Down` when no usable answer
 * arrived, `Machine` when the machine itself answered with an error. That split decides whether a
 * connection is kept or dropped.
 */
#include "app/host/bridge.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <utility>

#include <boost/json/serialize.hpp>

#include "ipc/byte_stream.hpp"
#include "ipc/frame.hpp"
#include "json/parse.hpp"
#include "local-api/answer.hpp"
#include "local-api/events.hpp"
#include "platform/sys.hpp"

namespace norvo_app_host::bridge {

namespace {

namespace json = boost::json;
using norvo_ipc::IoError;
using norvo_ipc::IoErrorKind;
using norvo_ipc::IoResult;

// Sends never raise SIGPIPE: a gone peer is EPIPE.
class SendWriter final : public norvo_ipc::ByteWriter {
public:
    // The descriptor is borrowed, not closed here, and must stay open while the writer is used.
    explicit SendWriter(int fd) : fd_(fd) {}

    IoResult<std::size_t> write_some(std::span<std::byte const> bytes) override {
        for (;;) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                // May be less than was asked for, as a stream socket can take part of the bytes;
                // the caller has to send the rest.
                return static_cast<std::size_t>(n);
            }
            if (errno != EINTR) {
                return std::unexpected(
                    IoError::from_sys(norvo_platform::sys::Error::from_errno("send", errno)));
            }
        }
    }

private:
    int fd_;
};

bool is_timeout(IoError const& e) {
    // A socket whose receive or send timeout ran out reports EAGAIN, the same code as a
    // non-blocking one with nothing to do.
    return e.kind == IoErrorKind::os &&
           (e.os_code == EAGAIN || e.os_code == EWOULDBLOCK || e.os_code == ETIMEDOUT);
}

IoResult<void> set_timeout(int fd, int option, std::chrono::milliseconds t) {
    // Splits the time into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. A
    // zero time would mean no timeout at all to the kernel.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
        return std::unexpected(
            IoError::from_sys(norvo_platform::sys::Error::from_errno("setsockopt", errno)));
    }
    return {};
}

CallError down_error(IoError const& e) { return CallError{down(e)}; }

std::optional<std::uint64_t> frame_id(json::object const& o) {
    json::value const* id = o.if_contains("id");
    if (id == nullptr) {
        return std::nullopt;
    }
    // Boost.JSON can hold the same positive number as signed or unsigned, so both are accepted. A
    // negative, fractional or text id counts as none.
    if (id->is_uint64()) {
        return id->get_uint64();
    }
    if (id->is_int64() && id->get_int64() >= 0) {
        return static_cast<std::uint64_t>(id->get_int64());
    }
    return std::nullopt;
}

Result<json::value> read_json(std::string const& text) {
    norvo_json::Limits limits;
    // When a key appears twice the last value wins, instead of the frame being refused.
    limits.duplicate_keys = norvo_json::DuplicateKeys::keep_last;
    auto v = norvo_json::parse(text, limits);
    if (!v) {
        return std::unexpected(down_error(IoError{IoErrorKind::invalid_data, v.error().message()}));
    }
    return std::move(*v);
}

}  // namespace

// Reduces an I/O error to one of a few fixed sentences for the user. Kinds and codes not listed
// fall out of both switches to "unreachable".
Down down(IoError const& e) {
    switch (e.kind) {
        case IoErrorKind::invalid_data:
            return Down{std::string(sentence::unreadable)};
        case IoErrorKind::unexpected_eof:
            return Down{std::string(sentence::closed)};
        case IoErrorKind::os:
            switch (e.os_code) {
                // Either the socket file is absent or nobody is listening behind it; both mean the
                // machine is not running.
                case ENOENT:
                case ECONNREFUSED:
                    return Down{std::string(sentence::not_running)};
                case EACCES:
                case EPERM:
                    return Down{std::string(sentence::not_allowed)};
                case ECONNRESET:
                case ECONNABORTED:
                case EPIPE:
                    return Down{std::string(sentence::closed)};
                case EAGAIN:
#if EWOULDBLOCK != EAGAIN
                // Where the two constants are equal, as on Linux, a second label with the same
                // value would not compile.
                case EWOULDBLOCK:
#endif
                case ETIMEDOUT:
                    return Down{std::string(sentence::timed_out)};
                default:
                    break;
            }
            break;
        default:
            break;
    }
    return Down{std::string(sentence::unreachable)};
}

IoError invalid() {
    return IoError{IoErrorKind::invalid_data, "an answer with neither ok nor err"};
}

// Callable on an expiring error only, since it moves the text or the parsed error out. An error
// object from the machine that cannot be read becomes `bad_answer`, so the caller still gets an
// `IpcError`.
norvo_local_api::IpcError CallError::to_ipc_error() && {
    using norvo_local_api::IpcCode;
    using norvo_local_api::IpcError;
    if (auto* d = std::get_if<Down>(&v)) {
        return IpcError{IpcCode::machine_down, std::move(d->text), std::nullopt};
    }
    auto read = norvo_local_api::read_ipc_error(std::get<Machine>(v).err);
    if (!read) {
        return IpcError{IpcCode::bad_answer,
                        fmt::format("the machine answered with an error this app cannot read ({})",
                                    read.error().message()),
                        std::nullopt};
    }
    return std::move(*read);
}

// Sends one request and returns its answer, skipping unrelated frames. `receive` limits the
// waiting, and `id` must differ from earlier ids on this connection so that a late answer is not
// taken for this one.
Result<json::value> exchange(int fd, std::chrono::milliseconds receive, std::uint64_t id,
                             std::string_view op, json::value const& args) {
    json::object request;
    request["id"] = id;
    request["op"] = op;
    request["args"] = args;
    std::string text = json::serialize(request);
    SendWriter writer(fd);
    if (auto w = norvo_ipc::write_frame(writer, text); !w) {
        return std::unexpected(down_error(w.error()));
    }
    // Waiting in a poll: the service taking the request would wake a read for nothing.
    auto reader = norvo_ipc::FdReader::waiting(fd, receive);
    for (;;) {
        auto frame = norvo_ipc::read_frame(reader);
        if (!frame) {
            Down d = down(frame.error());
            // Set only on the reading side, after the whole request was written. `Control::call`
            // uses it to tell that the machine may already be working on the request.
            d.after_send_timeout = is_timeout(frame.error());
            return std::unexpected(CallError{std::move(d)});
        }
        // An empty frame result is an orderly end of the stream, reported as closed.
        if (!*frame) {
            return std::unexpected(CallError{Down{std::string(sentence::closed)}});
        }
        auto value = read_json((*frame)->json);
        if (!value) {
            return std::unexpected(std::move(value).error());
        }
        if (!value->is_object()) {
            continue;
        }
        json::object& o = value->get_object();
        // Events can arrive between request and answer on the same connection; they are dropped
        // here.
        if (o.contains("event")) {
            continue;
        }
        auto got = frame_id(o);
        // With id 5 awaited, an answer to 4 is skipped. Id 0 is accepted as well as the request's
        // own.
        if (!got || (*got != id && *got != 0)) {
            continue;
        }
        if (json::value* ok = o.if_contains("ok")) {
            return std::move(*ok);
        }
        if (json::value* err = o.if_contains("err")) {
            return std::unexpected(CallError{Machine{std::move(*err)}});
        }
        // The id matched but neither key is there, so waiting longer would not help.
        return std::unexpected(down_error(invalid()));
    }
}

// Connects, sets both timeouts and completes the hello before handing the descriptor over. The
// hello uses id 1, so the caller's requests start at 2.
Result<Opened> open(std::string const& path, std::string_view client, Timeouts timeouts) {
    auto fd = norvo_platform::sys::socket(AF_UNIX, SOCK_STREAM, 0);
    if (!fd) {
        return std::unexpected(down_error(IoError::from_sys(fd.error())));
    }
    if (auto c = norvo_platform::sys::connect_unix(fd->get(), path); !c) {
        return std::unexpected(down_error(IoError::from_sys(c.error())));
    }
    // Set before the hello, so that a peer that accepts but stays silent cannot hold the caller
    // without end.
    if (auto r = set_timeout(fd->get(), SO_RCVTIMEO, timeouts.receive); !r) {
        return std::unexpected(down_error(r.error()));
    }
    if (auto s = set_timeout(fd->get(), SO_SNDTIMEO, timeouts.send); !s) {
        return std::unexpected(down_error(s.error()));
    }
    json::object hello;
    hello["client"] = client;
    hello["protocol"] = 1;
    auto answer = exchange(fd->get(), timeouts.receive, 1, "hello", hello);
    if (!answer) {
        return std::unexpected(std::move(answer).error());
    }
    return Opened{std::move(*fd), std::move(*answer)};
}

Result<json::value> Control::call(std::string_view op, json::value const& args) {
    auto const receive = op == "presence.challenge" ? timeouts_.presence : timeouts_.receive;
    // Held for the whole call, including reconnecting and waiting. Requests therefore go out one
    // at a time and their ids stay in order.
    std::lock_guard lock(mutex_);
    auto reconnect = [&]() -> Result<void> {
        // The old descriptor is dropped first, so a failed attempt leaves the client unconnected
        // and the next call tries again.
        fd_.reset();
        last_id_ = 0;
        auto opened = open(path_, "norvo-app", timeouts_);
        if (!opened) {
            return std::unexpected(std::move(opened).error());
        }
        fd_ = std::move(opened->fd);
        // The hello took id 1; the `++last_id_` before the next exchange makes it 2.
        last_id_ = 1;
        return {};
    };
    if (!fd_) {
        if (auto r = reconnect(); !r) {
            return std::unexpected(std::move(r).error());
        }
    }
    auto first = exchange(fd_.get(), receive, ++last_id_, op, args);
    // An error from the machine is a proper answer and is returned with the connection kept. Only
    // `Down` goes on to the repair below.
    if (first || !std::holds_alternative<Down>(first.error().v)) {
        return first;
    }
    bool sent = std::get<Down>(first.error().v).after_send_timeout;
    fd_.reset();
    last_id_ = 0;
    // After a timed-out wait the request may have been carried out, so it is not sent twice. The
    // connection is gone already, which keeps a late answer from reaching the next call.
    if (sent) {
        return first;
    }
    if (auto r = reconnect(); !r) {
        return std::unexpected(std::move(r).error());
    }
    // One retry on a fresh connection, for instance when the machine was restarted since the last
    // call.
    auto second = exchange(fd_.get(), receive, ++last_id_, op, args);
    if (!second && std::holds_alternative<Down>(second.error().v)) {
        fd_.reset();
        last_id_ = 0;
    }
    return second;
}

// Keeps a subscription alive until `stop` is set: connect, subscribe, pass events on, pause, start
// over. `callback` runs on the calling thread and also gets `line_lost` and `line_back`, so a
// listener knows when events may have been missed.
void watch(std::string const& path, std::vector<std::string> const& topics,
           std::atomic<bool> const& stop, Callback const& callback, WatchTiming timing) {
    bool cycle_ended = false;
    bool subscription_ended = false;
    bool first = true;
    json::array names;
    for (auto const& t : topics) {
        names.emplace_back(t);
    }
    for (;;) {
        if (stop.load()) {
            return;
        }
        bool subscribed = false;
        bool just_ended = false;
        Timeouts const timeouts;
        auto opened = open(path, "norvo-app-events", timeouts);
        if (opened) {
            json::object args;
            args["topics"] = names;
            // Id 2 follows the hello's 1. The connection carries no further requests after this
            // one.
            auto sub = exchange(opened->fd.get(), timeouts.receive, 2, "subscribe", args);
            // The subscription then gets its own receive timeout, which sets how often the reading
            // loop wakes to look at `stop`.
            subscribed =
                sub && set_timeout(opened->fd.get(), SO_RCVTIMEO, timing.receive).has_value();
        }
        if (subscribed) {
            // A first connection that works at once is silent. `line_back` is sent only after an
            // earlier cycle has ended.
            if (cycle_ended || subscription_ended) {
                callback(norvo_local_api::to_value(norvo_local_api::WindowEvent::line_back));
            }
            norvo_ipc::FdReader reader(opened->fd.get());
            while (!stop.load()) {
                auto frame = norvo_ipc::read_frame(reader);
                if (!frame) {
                    // No event within the timeout is normal on a quiet line, so the loop just
                    // checks `stop` again.
                    if (is_timeout(frame.error())) {
                        continue;
                    }
                    just_ended = true;
                    break;
                }
                if (!*frame) {
                    just_ended = true;
                    break;
                }
                norvo_json::Limits limits;
                limits.duplicate_keys = norvo_json::DuplicateKeys::keep_last;
                auto v = norvo_json::parse((*frame)->json, limits);
                // A frame that does not parse or is not an event is ignored and does not end the
                // subscription.
                if (v && v->is_object() && v->get_object().contains("event")) {
                    callback(*v);
                }
            }
            opened->fd.reset();
            if (just_ended) {
                subscription_ended = true;
            }
        }
        if (stop.load()) {
            return;
        }
        // Reports a loss once, not per attempt. With the machine down from the start, the first
        // failure sends `line_lost`, later ones stay silent, and the first success sends
        // `line_back`.
        if (just_ended || (first && !subscribed)) {
            callback(norvo_local_api::to_value(norvo_local_api::WindowEvent::line_lost));
        }
        first = false;
        // The pause is cut into short naps so that `stop` is noticed within about one nap, not
        // after the whole pause.
        for (int i = 0; i < timing.naps; ++i) {
            if (stop.load()) {
                return;
            }
            std::this_thread::sleep_for(timing.nap);
        }
        cycle_ended = true;
    }
}

Watcher Watcher::start(std::string path, std::vector<std::string> topics,
                       std::shared_ptr<Callback const> callback) {
    // Shared between the `Watcher` and the thread, so the flag outlives whichever of them ends
    // first.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The lambda owns its path, topics and callback, because the detached thread can run on after
    // this function and the `Watcher` are gone.
    std::thread([path = std::move(path), topics = std::move(topics), stop,
                 callback = std::move(callback)] {
        watch(path, topics, *stop, *callback);
    }).detach();
    return Watcher(stop);
}

// Asks the thread to stop but does not wait for it. The callback may still run briefly afterwards,
// so what it uses must not depend on the `Watcher` being alive.
Watcher::~Watcher() {
    if (stop_) {
        stop_->store(true);
    }
}

}  // namespace norvo_app_host::bridge
