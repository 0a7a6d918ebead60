// Ceiling patches: the input is the ceiling.apply arguments, then a zero byte, then a
// ceiling.json text. A patch that reads and applies gives a text that reads back through both
// halves, and applying the same patch to that text again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/parse.hpp"
#include "machine/ceiling/ceiling_change.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto zero = input.find('\0');
    auto args_text = input.substr(0, zero);
    std::optional<std::string_view> file;
    if (zero != std::string_view::npos) {
        file = input.substr(zero + 1);
    }
    auto args = norvo_json::parse(args_text);
    if (!args) {
        return 0;
    }
    auto patch = norvo_machine::ceiling::Patch::from_args(*args);
    if (!patch) {
        (void)patch.error().message();
        return 0;
    }
    auto out = norvo_machine::ceiling::patched("ceiling.json", file, *patch);
    if (!out) {
        (void)out.error().message();
        return 0;
    }
    auto back = norvo_json::parse(out->text);
    if (!back || !norvo_machine::ceiling::check_halves("ceiling.json", *back)) {
        std::abort();
    }
    auto again = norvo_machine::ceiling::patched("ceiling.json", out->text, *patch);
    if (!again || again->text != out->text) {
        std::abort();
    }
    return 0;
}
