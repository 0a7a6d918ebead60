// Any text is read as the key-by-key reading reads it, and either fails to parse or parses to a
// value that writes back to text which parses to the same value and writes identically. A number
// too large for a double parses (a record may never read it) but cannot be written back, so such
// a value must be refused as a whole value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/codec.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto v = norvo_json::parse(text);
    // A small text is read without a key lookup first: the outcome must be the key-by-key one.
    auto each = norvo_json::detail::parse_key_by_key(text);
    if (v.has_value() != each.has_value() || (v && *v != *each) ||
        (!v && (v.error().text != each.error().text || v.error().line != each.error().line ||
                v.error().column != each.error().column))) {
        std::abort();
    }
    if (!v) {
        (void)v.error().message();
        return 0;
    }
    if (!norvo_json::read<boost::json::value>(*v)) {
        return 0;
    }
    std::string once;
    norvo_json::Writer(once).value(*v);
    auto again = norvo_json::parse(once);
    if (!again || *again != *v) {
        std::abort();
    }
    std::string twice;
    norvo_json::Writer(twice).value(*again);
    if (once != twice) {
        std::abort();
    }
    std::string pretty;
    norvo_json::Writer(pretty, norvo_json::Style::pretty).value(*v);
    auto from_pretty = norvo_json::parse(pretty);
    if (!from_pretty || *from_pretty != *v) {
        std::abort();
    }
    return 0;
}
