#include "wire/frame.hpp"

#include <algorithm>

namespace norvo_wire::frame {

namespace {

void put_be64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v & 0xff);
        v >>= 8;
    }
}

std::uint64_t get_be64(std::uint8_t const* in) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | in[i];
    }
    return v;
}

}  // namespace

void Header::write(std::span<std::uint8_t, HEADER_BYTES> out) const {
    out[0] = kind;
    out[1] = version;
    put_be64(out.data() + 2, id);
    put_be64(out.data() + 10, seq);
}

std::vector<std::uint8_t> Header::encode(std::span<std::uint8_t const> payload) const {
    // Senders of whole frames make them in place (see norvo_link::frame_bytes): this copy is
    // for FINs and the rest, where clearing the room first costs little.
    std::vector<std::uint8_t> out(HEADER_BYTES + payload.size());
    write(std::span<std::uint8_t, HEADER_BYTES>(out.data(), HEADER_BYTES));
    std::copy(payload.begin(), payload.end(), out.begin() + HEADER_BYTES);
    return out;
}

std::expected<Decoded, WireError> decode(std::span<std::uint8_t const> bytes) {
    if (bytes.size() < HEADER_BYTES) {
        return std::unexpected(WireError::bad_frame("shorter than header"));
    }
    Header header{.kind = bytes[0],
                  .version = bytes[1],
                  .id = get_be64(bytes.data() + 2),
                  .seq = get_be64(bytes.data() + 10)};
    auto payload = bytes.subspan(HEADER_BYTES);
    if (header.kind != KIND_DATA && header.kind != KIND_FIN) {
        auto type = header.kind == 1   ? OtherClass::Kind1
                    : header.kind == 2 ? OtherClass::Kind2
                                       : OtherClass::Unrecognised;
        return OtherFrame{.header = header,
                          .type = type,
                          .payload = std::vector<std::uint8_t>(payload.begin(), payload.end())};
    }
    if (header.version != VERSION) {
        return std::unexpected(WireError::bad_frame("unsupported stream frame version"));
    }
    auto stream = StreamId::from(header.id);
    if (!stream) {
        return std::unexpected(WireError::bad_frame("invalid stream identity"));
    }
    if (header.kind == KIND_FIN) {
        if (!payload.empty()) {
            return std::unexpected(WireError::bad_frame("stream FIN carries data"));
        }
        return StreamFrame{.stream = *stream, .seq = header.seq, .data = std::nullopt};
    }
    if (payload.empty() || payload.size() > MAX_DATA_BYTES) {
        return std::unexpected(WireError::bad_frame("invalid stream data size"));
    }
    return StreamFrame{.stream = *stream, .seq = header.seq, .data = payload};
}

}  // namespace norvo_wire::frame
