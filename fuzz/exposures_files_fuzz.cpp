// The exposures files: the input is one file's text, read as all three. What reads writes back
// in the fixed form and reads again equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/parse.hpp"
#include "machine/exposures/exposures_file.hpp"
#include "machine/exposures/http_ceiling.hpp"
#include "machine/exposures/status_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace norvo_machine::exposures;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto value = norvo_json::parse(text);
    if (!value) {
        (void)value.error().message();
        return 0;
    }
    if (auto list = list_of(*value)) {
        auto again = norvo_json::parse(render_list(*list));
        auto back = again ? list_of(*again) : list;
        if (!again || !back || *back != *list) {
            std::abort();
        }
    } else {
        (void)list.error().message();
    }
    if (auto http = norvo_json::read<HttpCeiling>(*value)) {
        auto again = norvo_json::parse(norvo_json::encode(*http));
        auto back = again ? norvo_json::read<HttpCeiling>(*again) : http;
        if (!again || !back || *back != *http) {
            std::abort();
        }
    }
    (void)taken_in(*value);
    return 0;
}
