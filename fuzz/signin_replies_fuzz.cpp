// The sign-in entrance's answers: any text either fails to decode as a reply, or decodes to one
// that encodes to text which decodes to the same reply. The first byte picks the reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/codec.hpp"
#include "wire/signin_replies.hpp"

namespace {

template <class T>
void round_trip(std::string_view text) {
    auto v = norvo_json::decode<T>(text);
    if (!v) {
        (void)v.error().message();
        return;
    }
    (void)norvo_wire::setup::to_value(*v);
    auto once = norvo_json::encode(*v);
    auto again = norvo_json::decode<T>(once);
    if (!again || !(*again == *v) || norvo_json::encode(*again) != once) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string_view text(reinterpret_cast<char const*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            round_trip<norvo_wire::setup::CodeSent>(text);
            break;
        case 1:
            round_trip<norvo_wire::setup::SignedIn>(text);
            break;
        case 2:
            round_trip<norvo_wire::setup::Left>(text);
            break;
        default:
            round_trip<norvo_wire::setup::Refusal>(text);
            break;
    }
    return 0;
}
