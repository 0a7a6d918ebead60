// Reads the helper request protocol's documents strictly; one that reads and validates must
// write and read back equal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/helper_documents.hpp"

namespace {

// A text that fails to parse, to validate or to serialise ends the check quietly. Only a document
// that passes all three steps must parse again and compare equal through T's own operator==, so a
// field left out of that operator would go unchecked here.
template <class T>
void round_trip(std::string_view text) {
    auto doc = norvo_update::helper::parse_document<T>(text);
    if (!doc) {
        (void)doc.error().message();
        return;
    }
    if (!doc->validate()) {
        return;
    }
    auto written = norvo_update::helper::serialise(*doc);
    if (!written) {
        return;
    }
    auto again = norvo_update::helper::parse_document<T>(*written);
    if (!again || !(*again == *doc)) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    // The input carries no tag for its kind, so the same text is tried as each of the four.
    round_trip<norvo_update::helper::HelperRequest>(text);
    round_trip<norvo_update::helper::HelperResult>(text);
    round_trip<norvo_update::helper::HelperClaim>(text);
    round_trip<norvo_update::helper::HelperLaunchRecord>(text);
    return 0;
}
