#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sys/time.h>

#include "ipc/byte_stream.hpp"
#include "ipc/io_error.hpp"
#include "platform/sys.hpp"
#include "platform/unique_fd.hpp"

namespace norvo_machine::control_transport {

/// The time value a socket time-out is given as: whole seconds (capped) and microseconds, at
/// least one microsecond; no duration is the zero value, which removes the bound. A zero
/// duration is refused with "cannot set a 0 duration timeout".
norvo_ipc::IoResult<timeval> timeout_value(std::optional<std::chrono::nanoseconds> duration);

/// A connected, blocking Unix stream owned by one client thread. A small read takes what the
/// socket holds, up to a few KiB, and serves the next reads from it first: a frame that arrived
/// whole costs one read of the socket. A read waits in a poll for input rather than in the read
/// itself, which the kernel also wakes whenever the peer takes a request off the socket.
class BlockingStream final : public norvo_ipc::ByteReader, public norvo_ipc::ByteWriter {
public:
    explicit BlockingStream(norvo_platform::UniqueFd fd) : fd_(std::move(fd)) {}

    /// Connects to the socket at `path`.
    static norvo_platform::sys::Result<BlockingStream> connect(std::filesystem::path const& path);

    norvo_ipc::IoResult<std::size_t> read_some(std::span<std::byte> buf) override;
    norvo_ipc::IoResult<std::size_t> write_some(std::span<std::byte const> bytes) override;

    /// Bounds each read (SO_RCVTIMEO) or write (SO_SNDTIMEO); nothing waits without bound.
    norvo_ipc::IoResult<void> set_read_timeout(std::optional<std::chrono::nanoseconds> d);
    norvo_ipc::IoResult<void> set_write_timeout(std::optional<std::chrono::nanoseconds> d);

    int fd() const { return fd_.get(); }

private:
    static constexpr std::size_t ahead_capacity = 4096;

    norvo_platform::UniqueFd fd_;
    std::optional<std::chrono::nanoseconds> read_timeout_{};  // as SO_RCVTIMEO, for the wait
    std::unique_ptr<std::byte[]> ahead_;                      // made on the first small read
    std::size_t ahead_begin_ = 0;
    std::size_t ahead_end_ = 0;
};

}  // namespace norvo_machine::control_transport
