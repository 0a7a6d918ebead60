// A schema and an instance, split at the first NUL: compiling and validating (the instance,
// then the schema itself) always end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>

#include "local-tool/schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace norvo_local_tool;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto cut = text.find('\0');
    auto schema_text = text.substr(0, cut);
    auto instance_text =
        cut == std::string_view::npos ? std::string_view("null") : text.substr(cut + 1);
    boost::system::error_code ec;
    auto schema = boost::json::parse(schema_text, ec);
    if (ec) {
        return 0;
    }
    auto instance = boost::json::parse(instance_text, ec);
    if (ec) {
        return 0;
    }
    if (auto v = schema::Validator::compile(schema)) {
        (void)v->validate(instance);
        (void)v->validate(schema);
    }
    return 0;
}
