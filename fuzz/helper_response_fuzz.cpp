// The desktop helper's responses: any text reads as a reply, an error, or the reader's failure,
// and every reply read can be written again and reads back as the same kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "computer/helper_proto.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    namespace proto = norvo_computer::helper::proto;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto r = proto::read_response(text);
    if (!r) {
        return 0;
    }
    auto again = proto::read_response(proto::write_response(*r));
    if (!again || again->index() != r->index()) {
        std::abort();
    }
    if (auto const* reply = std::get_if<proto::Reply>(&*r)) {
        if (std::get<proto::Reply>(*again).index() != reply->index()) {
            std::abort();
        }
        (void)proto::debug(*reply);
    }
    return 0;
}
