#include "machine/link/read_buffer.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <boost/beast/core/buffers_to_string.hpp>

namespace norvo_machine::link {

norvo_link::Frame take_message(boost::beast::flat_buffer& buffer, bool text) {
    norvo_link::Frame frame;
    if (text) {
        frame = boost::beast::buffers_to_string(buffer.data());
    } else {
        auto data = buffer.data();
        auto const* p = static_cast<std::uint8_t const*>(data.data());
        frame = std::vector<std::uint8_t>(p, p + data.size());
    }
    buffer.clear();
    if (buffer.capacity() > read_buffer_kept_bytes) {
        buffer.shrink_to_fit();
    }
    return frame;
}

}  // namespace norvo_machine::link
