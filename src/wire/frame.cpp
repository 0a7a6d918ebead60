#include "wire/frame.hpp"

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

std::vector<std::uint8_t> Header::encode(std::span<std::uint8_t const> payload) const {
    std::uint8_t head[HEADER_BYTES] = {kind, version};
    put_be64(head + 2, id);
    put_be64(head + 10, seq);
    // Reserved and appended, so the payload's room is not cleared before it is copied.
    std::vector<std::uint8_t> out;
    out.reserve(HEADER_BYTES + payload.size());
    out.insert(out.end(), head, head + HEADER_BYTES);
    out.insert(out.end(), payload.begin(), payload.end());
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
