/*
 * Each backend operation becomes a `proto::Request`, travels as one framed JSON message over a
 * Unix socket, and comes back as an `Answer` that the operation unpacks into a backend type.
 * `call` carries all of that traffic: it opens the connection when there is none, bounds the
 * waiting with socket time-outs, and decides whether a broken exchange may be repeated. The open
 * connection is shared state, taken out under the mutex for an exchange and put back after a
 * complete one. Operations with nothing to return go through `unit`; the others check the reply's
 * type themselves.
 */
#include "computer/helper_client.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include "computer/texts.hpp"
#include "ipc/frame.hpp"
#include "platform/sys.hpp"

namespace norvo_computer::helper {

namespace sys = norvo_platform::sys;
using backend::Outcome;
using norvo_ipc::IoError;
using norvo_ipc::IoErrorKind;
using norvo_ipc::IoResult;
using norvo_platform::UniqueFd;
using norvo_tools::ErrorCode;

namespace {

// Wraps a client-side failure with the general `failed` code; input that may have been carried out
// gets `not_dispatched` in `call` instead.
ToolError failed(std::string message) { return ToolError{ErrorCode::failed, std::move(message)}; }

// Blocking socket I/O; a send never raises SIGPIPE on a peer that went away.
class SocketReader final : public norvo_ipc::ByteReader {
public:
    explicit SocketReader(int fd) : fd_(fd) {}

    IoResult<std::size_t> read_some(std::span<std::byte> buf) override {
        // A closed peer gives 0 here, which is passed on as a count of zero bytes and not as an
        // error.
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) {
            return std::unexpected(IoError::from_sys(sys::Error::from_errno("recv", errno)));
        }
        return static_cast<std::size_t>(n);
    }

private:
    int fd_;
};

class SocketWriter final : public norvo_ipc::ByteWriter {
public:
    explicit SocketWriter(int fd) : fd_(fd) {}

    IoResult<std::size_t> write_some(std::span<std::byte const> bytes) override {
        // The kernel may take fewer bytes than offered, so the count goes back to the caller
        // instead of being treated as a full write.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            return std::unexpected(IoError::from_sys(sys::Error::from_errno("send", errno)));
        }
        return static_cast<std::size_t>(n);
    }

private:
    int fd_;
};

// The limit covers a single blocking `recv` or `send`, not a whole message, so a peer that keeps
// delivering bytes can take longer in total. A value of zero turns the limit off and lets the call
// block indefinitely.
bool set_timeout(int fd, int option, std::chrono::seconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count());
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// An expired SO_RCVTIMEO or SO_SNDTIMEO shows up as EAGAIN or EWOULDBLOCK on these blocking
// sockets, so those codes mean "too slow" here and not "try again".
bool is_timeout(IoError const& e) {
    return e.kind == IoErrorKind::os &&
           (e.os_code == EAGAIN || e.os_code == EWOULDBLOCK || e.os_code == ETIMEDOUT);
}

// A socket address holds at most 103 path bytes and its terminating NUL.
bool fits_socket_address(std::string const& path) {
    // A path of 103 bytes passes and one of 104 is refused. An embedded NUL is refused too,
    // because the address would end at it and name another socket.
    return path.size() < 104 && path.find('\0') == std::string::npos;
}

bool wants_quick_reply(proto::Request const& r) {
    return std::holds_alternative<proto::op::Ping>(r) ||
           std::holds_alternative<proto::op::Probe>(r);
}

// Whether an attachment of `size` bytes is a frame's pixels, computed without overflow.
bool frame_fits(proto::reply::Frame const& f, std::uint64_t size) {
    // Two 32-bit factors cannot overflow the 64-bit product, and the bound of 2^62 keeps the
    // multiplication by 4 in range. A 1920x1080 frame has 2073600 pixels and needs exactly 8294400
    // bytes; a frame with a zero side needs 0.
    std::uint64_t pixels = std::uint64_t{f.frame.width} * f.frame.height;
    return pixels < (std::uint64_t{1} << 62) && pixels * 4 == size;
}

// For a reply that is well formed but of the wrong kind for the request. The text quotes the reply
// in full, for example `Asked(true)`.
ToolError unexpected(proto::Reply const& r) {
    return failed("the helper answered with an unexpected message: " + proto::debug(r));
}

// Null when the reply holds another type. The pointer refers into the given answer and must not
// outlive it.
template <class T>
T const* as(Answer const& a) {
    return std::get_if<T>(&a.reply);
}

}  // namespace

HelperClient::HelperClient(Options options) : options_(std::move(options)) {}

// The ping goes through `call`, which opens the connection and keeps it for the next request. The
// client lives on the heap because its mutex makes it impossible to move. A failed ping or another
// protocol number destroys it again.
Outcome<std::unique_ptr<HelperClient>> HelperClient::connect(Options options) {
    auto client = std::make_unique<HelperClient>(std::move(options));
    auto answer = client->call(proto::op::Ping{});
    if (!answer) {
        return std::unexpected(std::move(answer).error());
    }
    auto const* pong = as<proto::reply::Pong>(*answer);
    if (pong == nullptr) {
        return std::unexpected(failed("the helper answered a ping with something else"));
    }
    if (pong->protocol != proto::protocol) {
        return std::unexpected(failed(
            fmt::format("the desktop helper uses protocol {}, this program needs {}. Use matching "
                        "NORVO app and background program versions.",
                        pong->protocol, proto::protocol)));
    }
    return client;
}

// The download text is joined on macOS alone; on other systems `options_.download` has no effect
// here.
std::string HelperClient::unavailable() const {
    if constexpr (norvo_platform::built_os == norvo_platform::Os::macos) {
        return std::string(texts.unavailable) + options_.download;
    }
    return std::string(texts.unavailable);
}

// The lock is held for the whole exchange, a retry included, so a second caller waits until the
// first has its result. This also keeps replies matched to requests, since the messages carry no
// request number.
Outcome<Answer> HelperClient::call(proto::Request const& request) {
    std::lock_guard lock(mutex_);
    auto const timeout =
        wants_quick_reply(request) ? options_.timeouts.quick_reply : options_.timeouts.reply;
    bool const input = proto::is_input(request);
    std::string const json = proto::write_request(request);
    // An oversized request is refused before the connection is touched, so an open one stays
    // usable.
    if (json.size() > norvo_ipc::max_json_bytes) {
        return std::unexpected(
            failed(norvo_ipc::too_big("json", json.size(), norvo_ipc::max_json_bytes).message()));
    }
    bool retried = false;
    // At most two passes: the one `continue` below needs `retried` to be false and sets it.
    for (;;) {
        // From here `connection_` is empty, and it is filled again only after a complete exchange.
        // An early return therefore never leaves a half-used socket for the next call.
        UniqueFd fd = std::move(connection_);
        connection_.reset();
        if (!fd) {
            if (!fits_socket_address(options_.path)) {
                return std::unexpected(failed(unavailable()));
            }
            auto s = sys::socket(AF_UNIX, SOCK_STREAM, 0);
            if (!s) {
                return std::unexpected(failed(unavailable()));
            }
            if (!sys::connect_unix(s->get(), options_.path)) {
                return std::unexpected(failed(unavailable()));
            }
            // Set once per connection, as the send limit does not depend on the request.
            if (!set_timeout(s->get(), SO_SNDTIMEO, options_.timeouts.send)) {
                return std::unexpected(failed(unavailable()));
            }
            fd = std::move(*s);
        }
        // Set on every pass, because a kept connection still has the limit of its previous
        // request: with the defaults, 3 s after a probe but 45 s for a capture.
        if (!set_timeout(fd.get(), SO_RCVTIMEO, timeout)) {
            // `errno` is read before `unavailable()` runs, which could overwrite it.
            auto e = sys::Error::from_errno("setsockopt", errno);
            return std::unexpected(failed(fmt::format("{} ({})", unavailable(), e.message())));
        }

        bool written = false;
        // The two result layers have different meanings. The outer error says the stream can no
        // longer be used; the inner one is the helper's own refusal, after which the stream is
        // still in step.
        auto exchange = [&]() -> IoResult<Outcome<Answer>> {
            SocketWriter out(fd.get());
            if (auto w = norvo_ipc::write_frame(out, json); !w) {
                return std::unexpected(std::move(w).error());
            }
            // Reached only when the whole frame was written. A failure partway leaves it false,
            // and the request then counts as not delivered.
            written = true;
            SocketReader in(fd.get());
            auto head = norvo_ipc::read_frame_head(in);
            if (!head) {
                return std::unexpected(std::move(head).error());
            }
            // The stream ended before another frame began, as happens when the helper has closed
            // an idle connection.
            if (!*head) {
                return std::unexpected(IoError::eof());
            }
            auto response = proto::read_response((*head)->json);
            // An unreadable response counts as a broken stream: its attachment has not been
            // consumed, so the next read would start in the wrong place.
            if (!response) {
                return std::unexpected(
                    IoError{IoErrorKind::invalid_data, response.error().message()});
            }
            std::uint64_t const size = (*head)->attachment_size;
            if (auto* error = std::get_if<ToolError>(&*response)) {
                // An error response may announce an attachment as well; its bytes must be consumed
                // before the connection can serve another request.
                if (auto s = norvo_ipc::skip_attachment(in, size); !s) {
                    return std::unexpected(std::move(s).error());
                }
                return Outcome<Answer>(std::unexpected(std::move(*error)));
            }
            // The announced size is kept even when the bytes are skipped below, so that `capture`
            // can report a mismatch.
            Answer answer{std::move(std::get<proto::Reply>(*response)), {}, size};
            auto const* frame = as<proto::reply::Frame>(answer);
            // The attachment is loaded into memory only if its length agrees with the frame's own
            // dimensions; anything else is read past.
            if (frame != nullptr && frame_fits(*frame, size)) {
                auto bytes = norvo_ipc::read_attachment(in, size);
                if (!bytes) {
                    return std::unexpected(std::move(bytes).error());
                }
                answer.attachment = std::move(*bytes);
            } else if (auto s = norvo_ipc::skip_attachment(in, size); !s) {
                return std::unexpected(std::move(s).error());
            }
            return Outcome<Answer>(std::move(answer));
        };

        auto result = exchange();
        if (result) {
            connection_ = std::move(fd);
            return std::move(*result);
        }
        // Dropping the socket keeps a late reply to this request from being taken for the reply to
        // the next one.
        fd.reset();
        IoError const& e = result.error();
        // From this point an input may already have acted on the desktop, and repeating it could
        // click or type twice.
        bool const delivered = input && written;
        std::string const broke = fmt::format(
            "the helper connection broke after the request was sent ({}); the input may or may "
            "not have reached {}, it is not replayed",
            e.message(), texts.input_target);
        // A timed-out request is not repeated, so a hung helper costs one waiting period and not
        // two.
        if (is_timeout(e)) {
            if (delivered) {
                return std::unexpected(ToolError{ErrorCode::not_dispatched, broke});
            }
            // The send itself timed out, so the helper never got the complete input and plain
            // `failed` is correct.
            if (input) {
                return std::unexpected(failed(fmt::format("{} ({})", unavailable(), e.message())));
            }
            return std::unexpected(
                failed(fmt::format("{} did not answer within {} s. {}", texts.helper_name,
                                   timeout.count(), texts.helper_hung)));
        }
        if (delivered) {
            return std::unexpected(ToolError{ErrorCode::not_dispatched, broke});
        }
        // The typical case is a kept connection that the helper closed in the meantime: the first
        // pass fails, and the second finds `connection_` empty and opens a new one.
        if (!retried) {
            retried = true;
            continue;
        }
        return std::unexpected(failed(fmt::format("{} ({})", unavailable(), e.message())));
    }
}

Outcome<void> HelperClient::unit(proto::Request const& request) {
    auto answer = call(request);
    if (!answer) {
        return std::unexpected(std::move(answer).error());
    }
    if (as<proto::reply::Unit>(*answer) == nullptr) {
        return std::unexpected(unexpected(answer->reply));
    }
    return {};
}

// Uses `std::get_if` on the mutable answer, since `as` gives a const pointer from which the lists
// could not be moved.
Outcome<backend::Probe> HelperClient::probe() {
    auto answer = NORVO_TRY(call(proto::op::Probe{}));
    auto* p = std::get_if<proto::reply::Probe>(&answer.reply);
    if (p == nullptr) {
        return std::unexpected(unexpected(answer.reply));
    }
    auto& w = p->probe;
    return backend::Probe{std::move(w.displays), std::move(w.frontmost_app), w.cursor, w.locked,
                          std::move(w.permissions)};
}

Outcome<backend::CaptureFrame> HelperClient::capture(backend::CaptureTarget target, bool cursor) {
    auto answer = NORVO_TRY(call(proto::op::Capture{target, cursor}));
    auto const* f = as<proto::reply::Frame>(answer);
    if (f == nullptr) {
        return std::unexpected(unexpected(answer.reply));
    }
    // `call` also returns a frame whose attachment it skipped, with empty bytes, so the size is
    // checked again here. A 100x50 frame announced with 19999 bytes instead of 20000 ends in this
    // error.
    if (!frame_fits(*f, answer.attachment_size)) {
        return std::unexpected(
            failed(fmt::format("the helper sent a frame of {}x{} with {} bytes", f->frame.width,
                               f->frame.height, answer.attachment_size)));
    }
    auto const& w = f->frame;
    return backend::CaptureFrame{std::move(answer.attachment),
                                 w.width,
                                 w.height,
                                 w.display,
                                 w.scale,
                                 w.origin_x,
                                 w.origin_y};
}

Outcome<std::vector<tc::WindowInfo>> HelperClient::windows() {
    auto answer = NORVO_TRY(call(proto::op::Windows{}));
    auto* w = std::get_if<proto::reply::Windows>(&answer.reply);
    if (w == nullptr) {
        return std::unexpected(unexpected(answer.reply));
    }
    return std::move(w->windows);
}

Outcome<backend::Tree> HelperClient::tree(std::optional<std::uint64_t> window, std::uint32_t depth,
                                          std::uint32_t max_elements) {
    auto answer = NORVO_TRY(call(proto::op::Tree{window, depth, max_elements}));
    auto* t = std::get_if<proto::reply::Tree>(&answer.reply);
    if (t == nullptr) {
        return std::unexpected(unexpected(answer.reply));
    }
    return backend::Tree{t->tree.window, std::move(t->tree.text), t->tree.elements,
                         std::move(t->tree.truncated)};
}

Outcome<backend::ScreenPoint> HelperClient::element_center(std::string const& element) {
    auto answer = NORVO_TRY(call(proto::op::ElementCenter{element}));
    auto const* p = as<proto::reply::Position>(answer);
    // A position reply may be null on the wire, but a caller here needs a point, so null is
    // reported as `Position(null)`.
    if (p == nullptr || !p->at) {
        return std::unexpected(unexpected(answer.reply));
    }
    return *p->at;
}

// An empty optional inside a successful result means the helper named no app; it is distinct from
// a failed call.
Outcome<std::optional<std::string>> HelperClient::app_of(std::optional<std::uint64_t> window,
                                                         std::optional<std::string> element) {
    auto answer = NORVO_TRY(call(proto::op::AppOf{window, std::move(element)}));
    auto* a = std::get_if<proto::reply::App>(&answer.reply);
    if (a == nullptr) {
        return std::unexpected(unexpected(answer.reply));
    }
    return std::move(a->name);
}

Outcome<void> HelperClient::ui_act(std::string const& element, tc::UiAction action,
                                   std::optional<std::string> value) {
    return unit(proto::op::UiAct{element, action, std::move(value)});
}

Outcome<void> HelperClient::pointer_move(backend::ScreenPoint to) {
    return unit(proto::op::PointerMove{to});
}

Outcome<void> HelperClient::pointer_button(tc::Button button, bool down, backend::ScreenPoint at) {
    return unit(proto::op::PointerButton{button, down, at});
}

Outcome<void> HelperClient::scroll(backend::ScreenPoint at, std::int32_t dx, std::int32_t dy) {
    return unit(proto::op::Scroll{at, dx, dy});
}

Outcome<void> HelperClient::key(std::string const& key, std::vector<tc::Modifier> const& modifiers,
                                bool down) {
    return unit(proto::op::Key{key, modifiers, down});
}

Outcome<void> HelperClient::type_text(std::string const& text, tc::TypeMethod method) {
    return unit(proto::op::TypeText{text, method});
}

Outcome<void> HelperClient::open(backend::OpenRequest const& request) {
    return unit(proto::op::Open{request.app, request.path, request.background});
}

// The result is dropped because the interface returns nothing. `is_input` does not list this
// request, so a broken connection can cause it to be sent a second time.
void HelperClient::release_all() { (void)unit(proto::op::ReleaseAll{}); }

// A failed call, a reply of another kind and a reply without a point all become `nullopt`; the
// caller cannot tell them apart.
std::optional<tc::Point> HelperClient::cursor() {
    auto answer = call(proto::op::Cursor{});
    if (!answer) {
        return std::nullopt;
    }
    auto const* c = as<proto::reply::Cursor>(*answer);
    return c == nullptr ? std::nullopt : c->at;
}

// True only if the helper confirms that it asked; this does not say that the permission was
// granted.
bool HelperClient::request_permission(std::string const& permission) {
    auto answer = call(proto::op::RequestPermission{permission});
    if (!answer) {
        return false;
    }
    auto const* a = as<proto::reply::Asked>(*answer);
    return a != nullptr && a->asked;
}

}  // namespace norvo_computer::helper
