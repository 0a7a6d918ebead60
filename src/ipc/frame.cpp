/*
 * Encodes and decodes length-prefixed frames over ByteReader and ByteWriter. Small helpers hide
 * partial transfers and interrupted calls; the public functions add the size limits and tell an
 * ended stream from a truncated frame. A frame is read either whole with read_frame or in two
 * steps, read_frame_head and then read_attachment or skip_attachment. The functions share no state
 * but the stream's position, so each must consume its bytes in exact order.
 */
#include "ipc/frame.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace norvo_ipc {

namespace {

// The first step of growth for a part whose bytes are still arriving.
constexpr std::size_t first_chunk_bytes = 64 * 1024;

// EINTR means that a signal cut the call short before it moved any data, so the loops below simply
// try again. Other errors, EAGAIN from an expired wait among them, end the transfer.
bool interrupted(IoError const& e) { return e.kind == IoErrorKind::os && e.os_code == EINTR; }

// Each cast keeps the low eight bits, most significant byte first: 258 becomes 00 00 01 02.
// get_u32 is the inverse.
void put_u32(std::vector<std::byte>& out, std::uint32_t v) {
    out.push_back(static_cast<std::byte>(v >> 24));
    out.push_back(static_cast<std::byte>(v >> 16));
    out.push_back(static_cast<std::byte>(v >> 8));
    out.push_back(static_cast<std::byte>(v));
}

std::uint32_t get_u32(std::array<std::byte, 4> const& b) {
    return (std::to_integer<std::uint32_t>(b[0]) << 24) |
           (std::to_integer<std::uint32_t>(b[1]) << 16) |
           (std::to_integer<std::uint32_t>(b[2]) << 8) | std::to_integer<std::uint32_t>(b[3]);
}

// Repeats until the writer has taken everything. An empty span makes no call at all, which keeps
// the writer's rule that it never gets empty input.
IoResult<void> write_whole(ByteWriter& out, std::span<std::byte const> bytes) {
    while (!bytes.empty()) {
        auto n = out.write_some(bytes);
        if (!n) {
            if (interrupted(n.error())) {
                continue;
            }
            return std::unexpected(std::move(n).error());
        }
        // Without this check a writer that takes nothing would keep the loop spinning forever.
        if (*n == 0) {
            return std::unexpected(IoError::write_zero());
        }
        // The clamp keeps subspan within its bounds even if a writer reports more than it was
        // given.
        bytes = bytes.subspan(std::min(*n, bytes.size()));
    }
    return {};
}

// Reads until `buf` is full, or the stream ends. Returns how many bytes came in.
IoResult<std::size_t> read_up_to(ByteReader& in, std::span<std::byte> buf) {
    // A count below the buffer's size always means that the stream ended, as errors return
    // separately; the callers rely on this to detect truncation.
    std::size_t have = 0;
    while (have < buf.size()) {
        auto n = in.read_some(buf.subspan(have));
        if (!n) {
            if (interrupted(n.error())) {
                continue;
            }
            return std::unexpected(std::move(n).error());
        }
        if (*n == 0) {
            break;
        }
        have += std::min(*n, buf.size() - have);
    }
    return have;
}

// Reads exactly `size` bytes into `out`, growing it by doubling as the bytes arrive rather than
// reserving the announced size at once.
template <class Buffer>
IoResult<void> read_part(ByteReader& in, std::size_t size, Buffer& out) {
    out.clear();
    while (out.size() < size) {
        std::size_t have = out.size();
        // For 200,000 bytes the buffer grows to 65,536, then 131,072, then 200,000. A size of 0
        // skips the loop and reads nothing.
        std::size_t next = std::min(size, std::max(have * 2, first_chunk_bytes));
        out.resize(next);
        // Taken after resize, which may move the storage and leave an earlier pointer dangling.
        auto tail = std::as_writable_bytes(std::span(out.data() + have, next - have));
        auto n = read_up_to(in, tail);
        if (!n) {
            return std::unexpected(std::move(n).error());
        }
        if (*n < tail.size()) {
            return std::unexpected(IoError::short_read());
        }
    }
    return {};
}

// Used for the attachment length, where the JSON is already consumed; even an end before its first
// byte is therefore a short read and not a normal end.
IoResult<std::uint32_t> read_length(ByteReader& in) {
    std::array<std::byte, 4> b;
    auto n = read_up_to(in, b);
    if (!n) {
        return std::unexpected(std::move(n).error());
    }
    if (*n < b.size()) {
        return std::unexpected(IoError::short_read());
    }
    return get_u32(b);
}

}  // namespace

IoError too_big(std::string_view part, std::uint64_t size, std::uint64_t limit) {
    return IoError{IoErrorKind::invalid_data,
                   fmt::format("{} of {} bytes is over the {} byte limit", part, size, limit)};
}

IoError not_utf8(std::string_view field) {
    // An empty name selects the wording that mentions no field.
    if (field.empty()) {
        return IoError{IoErrorKind::other,
                       "cannot write the message as JSON: its text is not UTF-8"};
    }
    return IoError{IoErrorKind::other,
                   fmt::format("cannot write the message as JSON: field `{}` is not UTF-8", field)};
}

IoResult<void> write_frame(ByteWriter& out, std::string_view json,
                           std::span<std::byte const> attachment) {
    // Both checks come before the narrowing casts below, so each length is sure to fit in 32 bits.
    if (json.size() > max_json_bytes) {
        return std::unexpected(too_big("json", json.size(), max_json_bytes));
    }
    if (attachment.size() > max_blob_bytes) {
        return std::unexpected(too_big("blob", attachment.size(), max_blob_bytes));
    }
    std::vector<std::byte> head;
    // The 8 covers the two four-byte lengths, so the inserts need no reallocation.
    head.reserve(json.size() + 8);
    put_u32(head, static_cast<std::uint32_t>(json.size()));
    auto text = std::as_bytes(std::span(json.data(), json.size()));
    head.insert(head.end(), text.begin(), text.end());
    put_u32(head, static_cast<std::uint32_t>(attachment.size()));
    if (auto r = write_whole(out, head); !r) {
        return r;
    }
    // If this second write fails, the head is already out and the stream stands inside a frame, so
    // no further frame can follow on it.
    return write_whole(out, attachment);
}

IoResult<std::optional<RawFrame>> read_frame(ByteReader& in) {
    return read_frame(in, FrameLimits{});
}

IoResult<std::optional<RawFrame>> read_frame(ByteReader& in, FrameLimits const& limits) {
    // A caller can lower the bounds but not raise them: a JSON limit of 20,000,000 still becomes
    // 16,777,216. The error text reports the bound that was applied.
    std::size_t const json_limit = std::min(limits.json, max_json_bytes);
    std::size_t const blob_limit = std::min(limits.blob, max_blob_bytes);
    // The JSON length decides between a clean end of stream and one that cut a frame short.
    std::array<std::byte, 4> prefix;
    auto got = read_up_to(in, prefix);
    if (!got) {
        return std::unexpected(std::move(got).error());
    }
    if (*got == 0) {
        return std::optional<RawFrame>{};
    }
    // One to three bytes arrived, so the peer stopped inside the length itself.
    if (*got < prefix.size()) {
        return std::unexpected(IoError::eof());
    }
    std::uint32_t json_size = get_u32(prefix);
    // Checked before read_part allocates anything. On failure the announced bytes remain unread,
    // so the stream is no longer at a frame boundary.
    if (json_size > json_limit) {
        return std::unexpected(too_big(limits.json_part, json_size, json_limit));
    }
    RawFrame frame;
    if (auto r = read_part(in, json_size, frame.json); !r) {
        return std::unexpected(std::move(r).error());
    }
    auto blob_size = read_length(in);
    if (!blob_size) {
        return std::unexpected(std::move(blob_size).error());
    }
    if (*blob_size > blob_limit) {
        return std::unexpected(too_big("blob", *blob_size, blob_limit));
    }
    if (auto r = read_part(in, *blob_size, frame.attachment); !r) {
        return std::unexpected(std::move(r).error());
    }
    return std::optional<RawFrame>(std::move(frame));
}

// Follows the same steps as read_frame under the format's own limits, but stops after the second
// length. The caller must consume exactly `attachment_size` bytes before the next frame, or
// attachment bytes would be taken for a JSON length.
IoResult<std::optional<FrameHead>> read_frame_head(ByteReader& in) {
    std::array<std::byte, 4> prefix;
    auto got = read_up_to(in, prefix);
    if (!got) {
        return std::unexpected(std::move(got).error());
    }
    if (*got == 0) {
        return std::optional<FrameHead>{};
    }
    if (*got < prefix.size()) {
        return std::unexpected(IoError::eof());
    }
    std::uint32_t json_size = get_u32(prefix);
    if (json_size > max_json_bytes) {
        return std::unexpected(too_big("json", json_size, max_json_bytes));
    }
    FrameHead head;
    if (auto r = read_part(in, json_size, head.json); !r) {
        return std::unexpected(std::move(r).error());
    }
    auto blob_size = read_length(in);
    if (!blob_size) {
        return std::unexpected(std::move(blob_size).error());
    }
    if (*blob_size > max_blob_bytes) {
        return std::unexpected(too_big("blob", *blob_size, max_blob_bytes));
    }
    head.attachment_size = *blob_size;
    return std::optional<FrameHead>(std::move(head));
}

// Allocates the full size before the first byte arrives, unlike read_part. A size taken from
// read_frame_head is already at most max_blob_bytes.
IoResult<std::vector<std::byte>> read_attachment(ByteReader& in, std::size_t size) {
    std::vector<std::byte> out(size);
    auto n = read_up_to(in, out);
    if (!n) {
        return std::unexpected(std::move(n).error());
    }
    if (*n < size) {
        return std::unexpected(IoError::short_read());
    }
    return out;
}

IoResult<void> skip_attachment(ByteReader& in, std::size_t size) {
    std::array<std::byte, first_chunk_bytes> piece;
    while (size > 0) {
        // The last piece is cut to what remains, so no byte of the next frame is touched: 150,000
        // bytes go as 65,536, 65,536 and 18,928.
        auto want = std::span(piece).first(std::min(size, piece.size()));
        auto n = read_up_to(in, want);
        if (!n) {
            return std::unexpected(std::move(n).error());
        }
        if (*n < want.size()) {
            return std::unexpected(IoError::short_read());
        }
        // Subtracting the wanted size is exact, because a shorter read has already returned.
        size -= want.size();
    }
    return {};
}

}  // namespace norvo_ipc
