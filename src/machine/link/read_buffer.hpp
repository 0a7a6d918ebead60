#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "link/frame.hpp"

namespace norvo_machine::link {

/// The most room the link's read buffer keeps between messages. A larger message's room is
/// given back once the message is taken, so that one large message does not hold its size for
/// the rest of the link's life; smaller ones reuse the room they grew.
inline constexpr std::size_t read_buffer_kept_bytes = std::size_t{1} << 20;

/// The smallest binary message handed over in the room it was read into, when it also fills
/// at least half of that room; any other is copied out, and the room stays for the next one.
inline constexpr std::size_t handed_over_bytes = 4096;

/// The link's read buffer, a dynamic buffer as the WebSocket's reads take one, over a byte
/// vector: a large binary message leaves in the vector it was read into, without a copy, and
/// the next is read into room given back on this thread (`norvo_link::frame_room`) when there
/// is some. Its room past the bytes read may hold anything; only bytes read are ever taken.
class ReadBuffer {
public:
    using const_buffers_type = boost::asio::const_buffer;
    using mutable_buffers_type = boost::asio::mutable_buffer;

    explicit ReadBuffer(std::size_t max = std::numeric_limits<std::size_t>::max()) : max_(max) {}

    std::size_t size() const { return size_; }

    std::size_t max_size() const { return max_; }

    std::size_t capacity() const { return bytes_.capacity(); }

    const_buffers_type data() const { return {bytes_.data(), size_}; }

    mutable_buffers_type data() { return {bytes_.data(), size_}; }

    /// Room for `n` more bytes after those read. Throws std::length_error past `max_size`.
    mutable_buffers_type prepare(std::size_t n);

    /// Counts `n` bytes of the room as read (no more than the room).
    void commit(std::size_t n) { size_ += std::min(n, bytes_.size() - size_); }

    /// Drops the first `n` bytes read.
    void consume(std::size_t n);

    /// Drops every byte read; the room stays.
    void clear() { size_ = 0; }

    /// Takes the whole message as a text (`text`) or binary frame and empties the buffer,
    /// releasing its room when it grew past `read_buffer_kept_bytes`.
    norvo_link::Frame take_message(bool text);

private:
    std::vector<std::uint8_t> bytes_;  // [0, size_) read, the rest room
    std::size_t size_ = 0;
    std::size_t max_;
};

}  // namespace norvo_machine::link
