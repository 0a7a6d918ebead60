#include "wire/window_size.hpp"

namespace norvo_json {

Result<norvo_wire::WindowSize> Codec<norvo_wire::WindowSize>::read(boost::json::value const& v) {
    std::optional<norvo_wire::WindowSize> window;
    if (auto const* u = v.if_uint64()) {
        window = norvo_wire::WindowSize::of(*u);
    } else if (auto const* i = v.if_int64()) {
        if (*i >= 0) {
            window = norvo_wire::WindowSize::of(static_cast<std::uint64_t>(*i));
        }
    } else if (!v.is_double()) {
        return std::unexpected(invalid_type(v, "u32"));
    }
    // Any number that is not a whole one in the range, fractions too, is no window.
    if (!window) {
        return std::unexpected(custom("invalid receive window"));
    }
    return *window;
}

}  // namespace norvo_json

namespace norvo_wire {

void describe(std::string& out, WindowSize v) { out += std::to_string(v.bytes()); }

}  // namespace norvo_wire
