// Any argument text redacts to an object whose compact form is within the cap, or to one record
// of the text; a kept value never grows into something the cap lets through unchecked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "machine/journal/redact.hpp"
#include "machine/journal/sorted_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view input(reinterpret_cast<char const*>(data), size);
    // The first byte picks the tool, so that kept keys, hidden keys and uploads are all reached.
    static constexpr char const* tools[] = {"fs_write",        "exec_run",     "capability_call",
                                            "fs_upload_chunk", "pointer_drag", "text_type"};
    auto tool = size == 0 ? tools[0] : tools[data[0] % 6];
    auto text = input.empty() ? input : input.substr(1);
    auto v = norvo_machine::journal::redact(tool, text);
    if (!v.is_object()) {
        std::abort();
    }
    auto out = norvo_machine::journal::compact(v);
    if (out.size() > 16384 && !v.get_object().contains("over_cap")) {
        std::abort();
    }
    return 0;
}
