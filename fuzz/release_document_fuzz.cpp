// Feeds release documents to the signature check, which reads the envelope, finds the signed
// member's raw text and, for a document signed by the accepted key, the release.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/parse.hpp"
#include "json/raw_member.hpp"
#include "update/release_keys.hpp"

namespace {

using norvo_update::release::ReleaseKeys;

ReleaseKeys const& keys() {
    static ReleaseKeys const k = *ReleaseKeys::from_hex(
        {{"k1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"}});
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto verified = keys().verify(text);
    if (verified) {
        __builtin_trap();  // nothing here can carry a valid signature by that key
    }
    (void)verified.error().message();
    if (norvo_json::parse(text)) {
        if (auto raw = norvo_json::raw_member(text, "signed")) {
            // The raw text lies inside the document and parses on its own.
            if (raw->data() < text.data() ||
                raw->data() + raw->size() > text.data() + text.size() || !norvo_json::parse(*raw)) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
