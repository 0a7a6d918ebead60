#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "ipc/byte_stream.hpp"

namespace norvo_ipc::testing {

/// Reads from bytes held in memory, at most `chunk` bytes a call, and keeps count of what it
/// handed out and of the largest buffer it was offered.
class MemoryReader final : public ByteReader {
public:
    explicit MemoryReader(std::vector<std::byte> bytes, std::size_t chunk = SIZE_MAX)
        : bytes_(std::move(bytes)), chunk_(chunk) {}

    IoResult<std::size_t> read_some(std::span<std::byte> buf) override {
        largest_offered_ = std::max(largest_offered_, buf.size());
        std::size_t n = std::min({buf.size(), bytes_.size() - consumed_, chunk_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(consumed_), n, buf.begin());
        consumed_ += n;
        return n;
    }

    std::size_t consumed() const { return consumed_; }

    std::size_t largest_offered() const { return largest_offered_; }

private:
    std::vector<std::byte> bytes_;
    std::size_t chunk_;
    std::size_t consumed_ = 0;
    std::size_t largest_offered_ = 0;
};

/// Takes at most `chunk` bytes a call and passes them on.
class TricklingWriter final : public ByteWriter {
public:
    TricklingWriter(ByteWriter& inner, std::size_t chunk) : inner_(inner), chunk_(chunk) {}

    IoResult<std::size_t> write_some(std::span<std::byte const> bytes) override {
        return inner_.write_some(bytes.first(std::min(bytes.size(), chunk_)));
    }

private:
    ByteWriter& inner_;
    std::size_t chunk_;
};

/// Counts what is written and throws it away.
class CountingWriter final : public ByteWriter {
public:
    IoResult<std::size_t> write_some(std::span<std::byte const> bytes) override {
        written_ += bytes.size();
        return bytes.size();
    }

    std::size_t written() const { return written_; }

private:
    std::size_t written_ = 0;
};

inline std::vector<std::byte> bytes_of(std::string_view s) {
    auto b = std::as_bytes(std::span(s.data(), s.size()));
    return {b.begin(), b.end()};
}

inline void append_u32(std::vector<std::byte>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::byte>(v >> shift));
    }
}

}  // namespace norvo_ipc::testing
