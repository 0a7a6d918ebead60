#include "eye-macos/server.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "buildinfo/version.hpp"
#include "eye-macos/keymap.hpp"
#include "eye-macos/request.hpp"
#include "ipc/byte_stream.hpp"
#include "ipc/frame.hpp"
#include "ipc/publish.hpp"

namespace norvo_computer::helper::server {

namespace op = proto::op;
namespace reply = proto::reply;
using norvo_ipc::IoError;
using norvo_ipc::IoErrorKind;
using norvo_ipc::IoResult;
using norvo_platform::UniqueFd;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;

namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

template <class... F>
Overload(F...) -> Overload<F...>;

template <class T>
Handled answer(backend::Outcome<T> outcome, auto to_reply) {
    if (!outcome) {
        return Handled{std::move(outcome).error()};
    }
    return Handled{proto::Reply{to_reply(std::move(*outcome))}};
}

Handled unit(backend::Outcome<void> outcome) {
    if (!outcome) {
        return Handled{std::move(outcome).error()};
    }
    return Handled{proto::Reply{reply::Unit{}}};
}

Handled capture(backend::Backend& backend, op::Capture const& c) {
    auto frame = backend.capture(c.target, c.cursor);
    if (!frame) {
        return Handled{std::move(frame).error()};
    }
    if (auto fits = capture_fits(frame->width, frame->height); !fits) {
        return Handled{std::move(fits).error()};
    }
    proto::WireFrame wire{frame->width, frame->height,   frame->display,
                          frame->scale, frame->origin_x, frame->origin_y};
    return Handled{proto::Reply{reply::Frame{wire}}, std::move(frame->pixels)};
}

// Sends without raising SIGPIPE when the peer has gone; a send time-out ends the write.
class SocketWriter final : public norvo_ipc::ByteWriter {
public:
    explicit SocketWriter(int fd) : fd_(fd) {}

    IoResult<std::size_t> write_some(std::span<std::byte const> bytes) override {
        for (;;) {
            auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                return static_cast<std::size_t>(n);
            }
            if (errno != EINTR) {
                return std::unexpected(
                    IoError::from_sys(norvo_platform::sys::Error::from_errno("send", errno, "")));
            }
        }
    }

private:
    int fd_;
};

IoResult<void> send_response(int fd, proto::Response const& response,
                             std::span<std::byte const> attachment = {}) {
    SocketWriter out(fd);
    return norvo_ipc::write_frame(out, proto::write_response(response), attachment);
}

// One request read in full, its attachment skipped; nullopt at a clean end between frames.
IoResult<std::optional<std::string>> read_request_text(int fd) {
    norvo_ipc::FdReader in(fd);
    auto head = norvo_ipc::read_frame_head(in);
    if (!head) {
        return std::unexpected(std::move(head).error());
    }
    if (!*head) {
        return std::optional<std::string>{};
    }
    if (auto skipped = norvo_ipc::skip_attachment(in, (*head)->attachment_size); !skipped) {
        return std::unexpected(std::move(skipped).error());
    }
    return std::optional<std::string>(std::move((*head)->json));
}

void bad_message(int fd, std::string_view text) {
    (void)send_response(fd, ToolError::bad_args(fmt::format("bad message: {}", text)));
}

using Table = std::map<std::uint64_t, UniqueFd>;

// A key by what it presses, so that "A" and "a" are one key; a name no key has stands for itself.
std::string key_identity(std::string const& name) {
    if (auto key = norvo_eye_macos::keymap::lookup(name)) {
        return fmt::format("key {:x}", key->keysym);
    }
    return "key " + name;
}

std::string button_identity(norvo_tools::computer::Button button) {
    return fmt::format("button {}", static_cast<int>(button));
}

struct Shared {
    Presses presses;
    std::mutex mutex;
    Table table;  // guarded by mutex
    std::atomic<std::size_t> live{0};
};

void set_send_timeout(int fd, std::chrono::seconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count());
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::optional<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        return std::nullopt;
    }
    return cred.uid;
}

void cut_all(Shared& shared) {
    Table taken;
    {
        std::lock_guard lock(shared.mutex);
        taken.swap(shared.table);
    }
    for (auto& [id, fd] : taken) {
        (void)::shutdown(fd.get(), SHUT_RDWR);
    }
}

IoError from_errno(char const* what) {
    return IoError::from_sys(norvo_platform::sys::Error::from_errno(what, errno, ""));
}

}  // namespace

backend::Outcome<void> capture_fits(std::uint64_t width, std::uint64_t height) {
    // Each factor is below 2^32, so the product of the three cannot wrap.
    if (width > UINT32_MAX || height > UINT32_MAX ||
        width * height > norvo_ipc::max_blob_bytes / 4) {
        return std::unexpected(ToolError{
            ErrorCode::too_large,
            fmt::format("the capture is {}x{} px, more than a frame carries", width, height)});
    }
    return {};
}

Handled handle(backend::Backend& backend, proto::Request const& request, std::string_view version) {
    return std::visit(
        Overload{
            [&](op::Ping const&) {
                return Handled{proto::Reply{
                    reply::Pong{proto::protocol, backend.name(), std::string(version)}}};
            },
            [&](op::Probe const&) {
                return answer(backend.probe(), [](backend::Probe p) {
                    return reply::Probe{proto::WireProbe{std::move(p.displays),
                                                         std::move(p.frontmost_app), p.cursor,
                                                         p.locked, p.permissions}};
                });
            },
            [&](op::Capture const& c) { return capture(backend, c); },
            [&](op::Windows const&) {
                return answer(backend.windows(),
                              [](std::vector<norvo_tools::computer::WindowInfo> w) {
                                  return reply::Windows{std::move(w)};
                              });
            },
            [&](op::Tree const& t) {
                return answer(
                    backend.tree(t.window, t.depth, t.max_elements), [](backend::Tree tree) {
                        return reply::Tree{proto::WireTree{tree.window, std::move(tree.text),
                                                           tree.elements,
                                                           std::move(tree.truncated)}};
                    });
            },
            [&](op::ElementCenter const& e) {
                return answer(backend.element_center(e.element),
                              [](backend::ScreenPoint p) { return reply::Position{p}; });
            },
            [&](op::AppOf const& a) {
                return answer(
                    backend.app_of(a.window, a.element),
                    [](std::optional<std::string> n) { return reply::App{std::move(n)}; });
            },
            [&](op::UiAct const& a) { return unit(backend.ui_act(a.element, a.action, a.value)); },
            [&](op::PointerMove const& m) { return unit(backend.pointer_move(m.to)); },
            [&](op::PointerButton const& b) {
                return unit(backend.pointer_button(b.button, b.down, b.at));
            },
            [&](op::Scroll const& s) { return unit(backend.scroll(s.at, s.dx, s.dy)); },
            [&](op::Key const& k) { return unit(backend.key(k.key, k.modifiers, k.down)); },
            [&](op::TypeText const& t) { return unit(backend.type_text(t.text, t.method)); },
            [&](op::Open const& o) {
                return unit(backend.open(backend::OpenRequest{o.app, o.path, o.background}));
            },
            [&](op::ReleaseAll const&) {
                backend.release_all();
                return Handled{proto::Reply{reply::Unit{}}};
            },
            [&](op::Cursor const&) {
                return Handled{proto::Reply{reply::Cursor{backend.cursor()}}};
            },
            [&](op::RequestPermission const& p) {
                return Handled{
                    proto::Reply{reply::Asked{backend.request_permission(p.permission)}}};
            },
        },
        request);
}

ServeOptions ServeOptions::defaults() {
    ServeOptions o;
    o.version = std::string(norvo_buildinfo::VERSION.view());
    o.self = ::geteuid();
    return o;
}

void Presses::note(std::uint64_t connection, proto::Request const& request, bool succeeded,
                   bool threw) {
    std::lock_guard lock(mutex_);
    if (std::holds_alternative<op::ReleaseAll>(request)) {
        held_.clear();
        return;
    }
    // A failed press holds nothing; one that threw may hold anything it names.
    if (auto const* b = std::get_if<op::PointerButton>(&request)) {
        auto id = button_identity(b->button);
        if (!b->down) {
            held_.erase(id);
        } else if (succeeded || threw) {
            held_[id] = Held{connection, *b, std::nullopt};
        }
    } else if (auto const* k = std::get_if<op::Key>(&request)) {
        auto id = key_identity(k->key);
        if (!k->down) {
            held_.erase(id);
        } else if (succeeded || threw) {
            held_[id] = Held{connection, std::nullopt, *k};
        }
    }
}

void Presses::release(backend::Backend& backend, std::uint64_t connection) {
    std::vector<Held> mine;
    {
        std::lock_guard lock(mutex_);
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->second.connection == connection) {
                mine.push_back(std::move(it->second));
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Keys first, so that a click held under a modifier ends without it.
    std::stable_partition(mine.begin(), mine.end(),
                          [](Held const& h) { return h.key.has_value(); });
    for (auto const& h : mine) {
        try {
            if (h.key) {
                // The key's release lets go of the modifiers its press added.
                (void)backend.key(h.key->key, {}, false);
            } else if (h.button) {
                (void)backend.pointer_button(h.button->button, false, h.button->at);
            }
        } catch (...) {
        }
    }
}

void serve_connection(backend::Backend& backend, int fd, ServeOptions const& options) {
    Presses alone;
    serve_connection(backend, fd, options, alone, 1);
}

void serve_connection(backend::Backend& backend, int fd, ServeOptions const& options,
                      Presses& presses, std::uint64_t id) {
    for (;;) {
        auto text = read_request_text(fd);
        if (!text) {
            bad_message(fd, text.error().text);
            break;
        }
        if (!*text) {
            break;
        }
        auto request = read_request(**text);
        if (!request) {
            bad_message(fd, request.error().message());
            break;
        }
        // A request that throws ends its connection: the input it may hold is released below.
        std::optional<Handled> handled;
        try {
            handled = handle(backend, *request, options.version);
        } catch (...) {
            presses.note(id, *request, false, true);
            break;
        }
        presses.note(id, *request, std::holds_alternative<proto::Reply>(handled->response), false);
        if (!send_response(fd, handled->response, handled->attachment)) {
            break;
        }
    }
    presses.release(backend, id);
}

norvo_ipc::IoResult<UniqueFd> bind(std::filesystem::path const& path) {
    return norvo_ipc::local::publish(path);
}

norvo_ipc::IoResult<void> serve(backend::BackendPtr backend, UniqueFd listener,
                                std::shared_ptr<std::atomic<bool>> stop, ServeOptions options) {
    int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return std::unexpected(from_errno("fcntl"));
    }
    auto shared = std::make_shared<Shared>();
    auto shared_options = std::make_shared<ServeOptions const>(std::move(options));
    std::uint64_t next_id = 0;
    IoResult<void> result;
    while (!stop->load()) {
        int raw = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (raw < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{listener.get(), POLLIN, 0};
                (void)::poll(&p, 1, 100);
                continue;
            }
            result = std::unexpected(from_errno("accept"));
            break;
        }
        UniqueFd connection(raw);
        auto uid = peer_uid(connection.get());
        if (!uid || *uid != shared_options->self) {
            continue;
        }
        if (shared->live.load() >= shared_options->max_connections) {
            set_send_timeout(connection.get(), shared_options->send_timeout);
            (void)send_response(connection.get(),
                                ToolError{ErrorCode::busy, "the helper has too many connections"});
            continue;
        }
        auto id = ++next_id;
        shared->live.fetch_add(1);
        if (int dup = ::fcntl(connection.get(), F_DUPFD_CLOEXEC, 0); dup >= 0) {
            std::lock_guard lock(shared->mutex);
            shared->table.emplace(id, UniqueFd(dup));
        }
        auto forget = [shared, id] {
            {
                std::lock_guard lock(shared->mutex);
                shared->table.erase(id);
            }
            shared->live.fetch_sub(1);
        };
        try {
            std::thread([backend, shared, shared_options, forget, id,
                         fd = std::move(connection)]() mutable {
                set_send_timeout(fd.get(), shared_options->send_timeout);
                serve_connection(*backend, fd.get(), *shared_options, shared->presses, id);
                fd.reset();
                forget();
            }).detach();
        } catch (std::system_error const&) {
            forget();
        }
    }
    cut_all(*shared);
    auto started = std::chrono::steady_clock::now();
    while (shared->live.load() != 0 &&
           std::chrono::steady_clock::now() - started < shared_options->grace) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return result;
}

}  // namespace norvo_computer::helper::server
