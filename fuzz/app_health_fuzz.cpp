// The health record as read back from app.sock: a record that parses writes back to a text
// that parses to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/shell/health.hpp"
#include "base/assert.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto record = norvo_app::shell::parse_health(text);
    if (record) {
        auto again = norvo_app::shell::parse_health(norvo_app::shell::encode_health(*record));
        NORVO_ASSERT(again && *again == *record);
    }
    return 0;
}
