// Any bytes either fail to decode with a binary-frame error, or decode to a frame that encodes
// back to the same bytes, whose header written in place is the encoding's first bytes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "wire/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace norvo_wire::frame;
    std::span<std::uint8_t const> bytes(data, size);
    auto decoded = decode(bytes);
    if (!decoded) {
        if (decoded.error().kind != norvo_wire::WireErrorKind::BadFrame) {
            std::abort();
        }
        (void)decoded.error().message();
        return 0;
    }
    std::vector<std::uint8_t> again;
    if (auto const* s = std::get_if<StreamFrame>(&*decoded)) {
        Header h{s->data ? KIND_DATA : KIND_FIN, VERSION, s->stream.value(), s->seq};
        again = s->data ? h.encode(*s->data) : h.encode({});
    } else {
        auto const& o = std::get<OtherFrame>(*decoded);
        again = o.header.encode(o.payload);
    }
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) {
        std::abort();
    }
    if (auto const* s = std::get_if<StreamFrame>(&*decoded)) {
        Header h{s->data ? KIND_DATA : KIND_FIN, VERSION, s->stream.value(), s->seq};
        std::array<std::uint8_t, HEADER_BYTES> room{};
        h.write(room);
        if (!std::equal(room.begin(), room.end(), data)) {
            std::abort();
        }
    }
    return 0;
}
