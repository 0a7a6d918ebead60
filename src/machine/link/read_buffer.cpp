#include "machine/link/read_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

// The ledger's header needs the receive side's types complete.
#include "link/receive.hpp"

namespace norvo_machine::link {

namespace {

// A stream's data frame with its header: the room most messages of a busy link need.
constexpr std::size_t frame_capacity = 65'536 + 64;

}  // namespace

ReadBuffer::mutable_buffers_type ReadBuffer::prepare(std::size_t n) {
    if (n > max_ - size_) {
        throw std::length_error("read buffer overflow");
    }
    auto const need = size_ + n;
    if (bytes_.size() < need) {
        if (bytes_.capacity() < need) {
            // The first piece of a message is its head: room for a whole frame saves growing
            // again for the rest. A larger message grows geometrically.
            bytes_.reserve(std::max({need, frame_capacity, std::min(2 * bytes_.capacity(), max_)}));
        }
        bytes_.resize(need);
    }
    return {bytes_.data() + size_, n};
}

void ReadBuffer::consume(std::size_t n) {
    n = std::min(n, size_);
    std::memmove(bytes_.data(), bytes_.data() + n, size_ - n);
    size_ -= n;
}

norvo_link::Frame ReadBuffer::take_message(bool text) {
    norvo_link::Frame frame;
    // Handed over only where it fills at least half its room: a smaller message would hold
    // the room of a whole frame wherever it is kept.
    if (!text && size_ >= handed_over_bytes && size_ >= bytes_.capacity() / 2) {
        bytes_.resize(size_);
        frame = std::move(bytes_);
        bytes_ = norvo_link::frame_room();
        size_ = 0;
        return frame;
    }
    auto const* p = bytes_.data();
    if (text) {
        frame = std::string(reinterpret_cast<char const*>(p), size_);
    } else {
        frame = std::vector<std::uint8_t>(p, p + size_);
    }
    size_ = 0;
    if (bytes_.capacity() > read_buffer_kept_bytes) {
        std::vector<std::uint8_t>().swap(bytes_);
    }
    return frame;
}

}  // namespace norvo_machine::link
