// index.json: any text is refused, or decodes to records that encode to a text decoding back to
// the same records, and that text encodes again to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "machine/tools/upload/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace norvo_machine::tools::upload::store;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto records = decode(text);
    if (!records) {
        return 0;
    }
    auto written = encode(*records);
    auto again = decode(written);
    if (!again || *again != *records || encode(*again) != written) {
        std::abort();
    }
    return 0;
}
