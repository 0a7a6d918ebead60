#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "computer/backend.hpp"
#include "computer/helper_proto.hpp"
#include "ipc/io_error.hpp"
#include "platform/unique_fd.hpp"

/// The server side of helper.sock: each connection carries requests answered strictly in order,
/// one response frame for each, on one shared backend.
namespace norvo_computer::helper::server {

/// What one request comes to: the response and, for a capture, its pixels.
struct Handled {
    proto::Response response;
    std::vector<std::byte> attachment{};
};

/// Runs one request on the backend. A backend failure becomes the failure form; a capture too
/// big for a frame is `too_large`. Never fails itself, though a backend may throw.
Handled handle(backend::Backend& backend, proto::Request const& request, std::string_view version);

/// `too_large` "the capture is {}x{} px, more than a frame carries" when a capture of this size
/// does not fit in one attachment. Backends check it before they make any pixel buffer.
backend::Outcome<void> capture_fits(std::uint64_t width, std::uint64_t height);

struct ServeOptions {
    /// The text that `pong` reports as the program's version.
    std::string version{};
    /// Peers whose user id differs are closed without a byte.
    uid_t self = 0;
    std::size_t max_connections = 8;
    std::chrono::seconds send_timeout{60};
    /// How long a stop waits for connection threads before it returns anyway.
    std::chrono::milliseconds grace{2000};

    /// The defaults, for this process's own user.
    static ServeOptions defaults();
};

/// Which connection pressed each button and key still held, so that a connection's end lets go
/// of its own presses and of nothing another connection holds.
class Presses {
public:
    /// Notes what a request does to the held input: a press is the connection's (or, when it
    /// threw, may be), a release by anyone ends it, `release_all` ends them all.
    void note(std::uint64_t connection, proto::Request const& request, bool succeeded, bool threw);

    /// Lets go of what `connection` pressed and still holds. Never fails.
    void release(backend::Backend& backend, std::uint64_t connection);

private:
    struct Held {
        std::uint64_t connection = 0;
        std::optional<proto::op::PointerButton> button{};
        std::optional<proto::op::Key> key{};
    };

    std::mutex mutex_;
    std::map<std::string, Held> held_;  // by button or key identity
};

/// Serves one connection until the peer closes, a frame cannot be read or decoded (after one
/// `bad_args` answer), a write fails or a request throws. At the end lets go of the input this
/// connection pressed and still holds, as `presses` records it for connection number `id`.
void serve_connection(backend::Backend& backend, int fd, ServeOptions const& options,
                      Presses& presses, std::uint64_t id);

/// The same, for a connection alone on its backend.
void serve_connection(backend::Backend& backend, int fd, ServeOptions const& options);

/// Publishes helper.sock at `path` (folder 0700, socket 0600) and gives the listener.
norvo_ipc::IoResult<norvo_platform::UniqueFd> bind(std::filesystem::path const& path);

/// The accept loop: admits same-user peers, at most `max_connections` at once (the next gets one
/// `busy` answer), each on a thread of its own. Returns once `stop` is set, after cutting every
/// live connection and waiting up to the grace for their threads, or when accepting fails.
norvo_ipc::IoResult<void> serve(backend::BackendPtr backend, norvo_platform::UniqueFd listener,
                                std::shared_ptr<std::atomic<bool>> stop,
                                ServeOptions options = ServeOptions::defaults());

}  // namespace norvo_computer::helper::server
