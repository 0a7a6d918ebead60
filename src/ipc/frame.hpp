#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/byte_stream.hpp"
#include "ipc/io_error.hpp"
#include "json/codec.hpp"

/// The frame of the local sockets: a big-endian u32 JSON length, the compact JSON text, a
/// big-endian u32 attachment length and the attachment's raw bytes. Frames follow each other
/// directly on a stream.
namespace norvo_ipc {

/// Largest JSON part, inclusive.
inline constexpr std::size_t max_json_bytes = 16'777'216;
/// Largest attachment, inclusive: twenty times the JSON limit.
inline constexpr std::size_t max_blob_bytes = 335'544'320;

/// The invalid-data error for an oversized part: "{part} of {size} bytes is over the {limit}
/// byte limit". `part` is "json" or "blob".
IoError too_big(std::string_view part, std::uint64_t size, std::uint64_t limit);

/// One frame as it travels, before its JSON is read.
struct RawFrame {
    std::string json;
    std::vector<std::byte> attachment;
};

/// A frame whose JSON part has been read as T.
template <class T>
struct Received {
    T message;
    std::vector<std::byte> attachment;
};

/// Writes one frame holding `json` as it stands. Refuses an oversized part with too_big before
/// writing anything. The head (both lengths and the JSON) goes out in one buffer, the attachment
/// straight from the caller's bytes. Fails with write_zero when the writer takes no bytes, or
/// with the writer's own error.
IoResult<void> write_frame(ByteWriter& out, std::string_view json,
                           std::span<std::byte const> attachment = {});

/// Reads one frame. Returns nullopt when the stream ended cleanly before the frame's first byte.
/// Fails with unexpected_eof when it ends inside the frame, and with too_big as soon as a length
/// is over its limit: nothing after that length is read and nothing is reserved for it. Memory
/// for each part grows as its bytes arrive, so a peer that announces a large part and sends
/// little of it costs no more than what it sent.
IoResult<std::optional<RawFrame>> read_frame(ByteReader& in);

/// Tighter bounds for a reader of an untrusted peer: each length is compared with its bound
/// before anything of that part is read. `json_part` names the JSON part in the too_big text.
struct FrameLimits {
    std::size_t json = max_json_bytes;
    std::size_t blob = max_blob_bytes;
    std::string_view json_part = "json";
};

/// read_frame within `limits` (which cannot raise the format's own).
IoResult<std::optional<RawFrame>> read_frame(ByteReader& in, FrameLimits const& limits);

/// The first part of a frame: its JSON text and the announced length of the attachment that
/// follows it on the stream, still unread.
struct FrameHead {
    std::string json;
    std::uint32_t attachment_size = 0;
};

/// Reads a frame's JSON part and its attachment length, leaving the attachment on the stream for
/// read_attachment or skip_attachment, so the caller can decide from the JSON whether the bytes
/// are worth memory. nullopt, unexpected_eof and too_big as for read_frame.
IoResult<std::optional<FrameHead>> read_frame_head(ByteReader& in);

/// Reads exactly `size` attachment bytes into one buffer of that size. Fails with short_read
/// when the stream ends first.
IoResult<std::vector<std::byte>> read_attachment(ByteReader& in, std::size_t size);

/// Reads and drops `size` attachment bytes in 64 KiB pieces, keeping the stream at a frame
/// boundary. Fails with short_read when the stream ends first.
IoResult<void> skip_attachment(ByteReader& in, std::size_t size);

/// The error of kind other for a message whose field `field` holds text that is not UTF-8.
IoError not_utf8(std::string_view field);

/// Writes `message` as compact JSON through its Codec, then the attachment; see write_frame. A
/// message with text that is not UTF-8 cannot be written as JSON: it fails with not_utf8 naming
/// the field, and nothing is written.
template <class T>
IoResult<void> write_message(ByteWriter& out, T const& message,
                             std::span<std::byte const> attachment = {}) {
    std::string json;
    norvo_json::Writer w(json);
    norvo_json::Codec<T>::write(w, message);
    if (auto const& field = w.invalid_utf8_field()) {
        return std::unexpected(not_utf8(*field));
    }
    return write_frame(out, json, attachment);
}

/// Reads one frame and its JSON part as T. Returns nullopt at a clean end of stream between
/// frames. A JSON part that does not read as T fails with invalid_data and the reader's text;
/// the attachment has been consumed by then, so the stream stays at a frame boundary.
template <class T>
IoResult<std::optional<Received<T>>> read_message(ByteReader& in) {
    auto frame = read_frame(in);
    if (!frame) {
        return std::unexpected(std::move(frame).error());
    }
    if (!*frame) {
        return std::optional<Received<T>>{};
    }
    auto message = norvo_json::decode<T>((*frame)->json);
    if (!message) {
        return std::unexpected(IoError{IoErrorKind::invalid_data, message.error().message()});
    }
    return std::optional<Received<T>>(
        Received<T>{std::move(*message), std::move((*frame)->attachment)});
}

}  // namespace norvo_ipc
