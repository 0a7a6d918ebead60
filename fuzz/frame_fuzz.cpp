// The local sockets' frame reader over a byte stream: any bytes, arriving in pieces of any size,
// give frames within the limits, a clean end, or an error, and every frame read writes back to
// exactly the bytes it was read from. The first byte picks the largest piece a read returns.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "ipc/byte_stream.hpp"
#include "ipc/frame.hpp"

namespace {

class PieceReader final : public norvo_ipc::ByteReader {
public:
    PieceReader(std::span<std::byte const> bytes, std::size_t piece)
        : bytes_(bytes), piece_(piece) {}

    norvo_ipc::IoResult<std::size_t> read_some(std::span<std::byte> buf) override {
        std::size_t n = std::min({buf.size(), bytes_.size(), piece_});
        std::memcpy(buf.data(), bytes_.data(), n);
        bytes_ = bytes_.subspan(n);
        consumed_ += n;
        return n;
    }

    std::size_t consumed() const { return consumed_; }

private:
    std::span<std::byte const> bytes_;
    std::size_t piece_;
    std::size_t consumed_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::size_t const piece = data[0] == 0 ? 1 : data[0];
    auto const stream = std::as_bytes(std::span(data + 1, size - 1));
    PieceReader in(stream, piece);
    for (;;) {
        std::size_t const start = in.consumed();
        auto frame = norvo_ipc::read_frame(in);
        if (!frame) {
            (void)frame.error().message();
            return 0;
        }
        if (!*frame) {
            if (in.consumed() != stream.size()) {
                std::abort();  // a clean end before the stream's end
            }
            return 0;
        }
        auto const& f = **frame;
        if (f.json.size() > norvo_ipc::max_json_bytes ||
            f.attachment.size() > norvo_ipc::max_blob_bytes) {
            std::abort();
        }
        std::vector<std::byte> written;
        norvo_ipc::BufferWriter out(written);
        if (!norvo_ipc::write_frame(out, f.json, f.attachment)) {
            std::abort();
        }
        auto const read = stream.subspan(start, in.consumed() - start);
        if (written.size() != read.size() ||
            !std::equal(written.begin(), written.end(), read.begin())) {
            std::abort();
        }
    }
}
