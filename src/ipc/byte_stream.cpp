#include "ipc/byte_stream.hpp"

#include "platform/sys_stream.hpp"

namespace norvo_ipc {

namespace sys = norvo_platform::sys;

IoResult<std::size_t> FdReader::read_some(std::span<std::byte> buf) {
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

IoResult<std::size_t> BufferWriter::write_some(std::span<std::byte const> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return bytes.size();
}

}  // namespace norvo_ipc
