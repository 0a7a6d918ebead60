/*
 * Moves bytes over a connected Unix socket with blocking calls, keeping a small read-ahead buffer
 * between the socket and the caller. read_some empties that buffer first and only then waits for
 * input, within the bound that set_read_timeout stored, and reads again. Writes go straight to the
 * socket and may be partial. Both time-outs pass through timeout_value, so reads and writes share
 * the same limits and rounding.
 */
#include "machine/control_transport/blocking_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/socket.h>

namespace norvo_machine::control_transport {

namespace sys = norvo_platform::sys;
using norvo_ipc::IoError;
using norvo_ipc::IoErrorKind;

norvo_ipc::IoResult<timeval> timeout_value(std::optional<std::chrono::nanoseconds> duration) {
    timeval tv{};
    if (!duration) {
        return tv;
    }
    if (duration->count() <= 0) {
        return std::unexpected(
            IoError{IoErrorKind::invalid_input, "cannot set a 0 duration timeout"});
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*duration);
    auto max = std::numeric_limits<decltype(tv.tv_sec)>::max();
    tv.tv_sec = secs.count() > max ? max : static_cast<decltype(tv.tv_sec)>(secs.count());
    // The rest below a second, from nanoseconds to microseconds: 1.5 s gives 1 and 500000.
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>((*duration - secs).count() / 1000);
    // Below a microsecond both parts round down to zero, which the socket would take as no
    // time-out: 300 ns becomes 1 microsecond instead.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) {
        tv.tv_usec = 1;
    }
    return tv;
}

sys::Result<BlockingStream> BlockingStream::connect(std::filesystem::path const& path) {
    auto fd = sys::socket(AF_UNIX, SOCK_STREAM, 0);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    if (auto ok = sys::connect_unix(fd->get(), path.native()); !ok) {
        return std::unexpected(ok.error());
    }
    return BlockingStream(std::move(*fd));
}

norvo_ipc::IoResult<std::size_t> BlockingStream::read_some(std::span<std::byte> buf) {
    if (buf.empty()) {
        return 0;
    }
    if (ahead_begin_ == ahead_end_) {
        if (auto waited = norvo_ipc::wait_for_input(fd_.get(), read_timeout_); !waited) {
            return std::unexpected(std::move(waited).error());
        }
        // A large read skips the buffer and its extra copy. The byte order holds because nothing
        // is left ahead at this point.
        if (buf.size() >= ahead_capacity) {
            auto n = sys::read(fd_.get(), buf);
            if (!n) {
                return std::unexpected(IoError::from_sys(n.error()));
            }
            return *n;
        }
        if (!ahead_) {
            ahead_ = std::make_unique<std::byte[]>(ahead_capacity);
        }
        auto n = sys::read(fd_.get(), std::span(ahead_.get(), ahead_capacity));
        if (!n) {
            return std::unexpected(IoError::from_sys(n.error()));
        }
        ahead_begin_ = 0;
        ahead_end_ = *n;
        if (*n == 0) {
            return 0;
        }
    }
    // With 100 bytes ahead, a read of 4 takes bytes 0 to 3 and the next starts at 4 without a
    // system call. A larger request gets just what is left, so callers must expect short reads.
    auto const n = std::min(buf.size(), ahead_end_ - ahead_begin_);
    std::memcpy(buf.data(), ahead_.get() + ahead_begin_, n);
    ahead_begin_ += n;
    return n;
}

norvo_ipc::IoResult<std::size_t> BlockingStream::write_some(std::span<std::byte const> bytes) {
    // send rather than write: a peer that went away must not raise SIGPIPE in the client.
    for (;;) {
        auto n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        // A signal that interrupts the send before any byte went out is no failure: the same bytes
        // are sent again.
        if (errno != EINTR) {
            return std::unexpected(IoError::from_sys(sys::Error::from_errno("send", errno)));
        }
    }
}

namespace {

norvo_ipc::IoResult<void> set_timeout(int fd, int option,
                                      std::optional<std::chrono::nanoseconds> d) {
    auto tv = timeout_value(d);
    if (!tv) {
        return std::unexpected(tv.error());
    }
    if (::setsockopt(fd, SOL_SOCKET, option, &*tv, sizeof *tv) != 0) {
        return std::unexpected(IoError::from_sys(sys::Error::from_errno("setsockopt", errno)));
    }
    return {};
}

}  // namespace

norvo_ipc::IoResult<void> BlockingStream::set_read_timeout(
    std::optional<std::chrono::nanoseconds> d) {
    auto set = set_timeout(fd_.get(), SO_RCVTIMEO, d);
    // Stored only once the socket took it, so the poll and SO_RCVTIMEO keep the same bound.
    if (set) {
        read_timeout_ = d;
    }
    return set;
}

norvo_ipc::IoResult<void> BlockingStream::set_write_timeout(
    std::optional<std::chrono::nanoseconds> d) {
    return set_timeout(fd_.get(), SO_SNDTIMEO, d);
}

}  // namespace norvo_machine::control_transport
