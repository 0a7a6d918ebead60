/*
 * Connects file descriptors and a memory buffer to the byte interfaces the frame code uses,
 * turning system errors into IoError values. Each call makes a single attempt and may move fewer
 * bytes than asked, so callers loop.
 */
#include "ipc/byte_stream.hpp"

#include <cerrno>

#include "platform/sys_stream.hpp"

namespace norvo_ipc {

namespace sys = norvo_platform::sys;

IoResult<void> wait_for_input(int fd, std::optional<std::chrono::nanoseconds> within) {
    auto ready = sys::wait_readable(fd, within);
    // Only a wait that ran out of time is an error here; a failed poll counts as success.
    if (ready && !*ready) {
        return std::unexpected(IoError::from_sys(sys::Error::from_errno("read", EAGAIN)));
    }
    return {};
}

IoResult<std::size_t> FdReader::read_some(std::span<std::byte> buf) {
    if (waiting_) {
        if (auto waited = wait_for_input(fd_, within_); !waited) {
            return std::unexpected(std::move(waited).error());
        }
    }
    auto n = sys::read(fd_, buf);
    if (!n) {
        return std::unexpected(IoError::from_sys(n.error()));
    }
    return *n;
}

IoResult<std::size_t> FdWriter::write_some(std::span<std::byte const> bytes) {
    auto n = sys::write(fd_, bytes);
    if (!n) {
        return std::unexpected(IoError::from_sys(n.error()));
    }
    return *n;
}

// Takes everything at once, so a caller's write loop ends after one pass.
IoResult<std::size_t> BufferWriter::write_some(std::span<std::byte const> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return bytes.size();
}

}  // namespace norvo_ipc
