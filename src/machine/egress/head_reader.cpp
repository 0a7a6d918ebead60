#include "machine/egress/head_reader.hpp"

#include "base/utf8.hpp"

namespace norvo_machine::egress {

HeadReader::State HeadReader::add(std::string_view bytes) {
    // The blank line may straddle two reads: look again from just before the new bytes.
    auto from = buffer_.size() < 3 ? 0 : buffer_.size() - 3;
    buffer_.append(bytes);
    if (auto end = buffer_.find("\r\n\r\n", from); end != std::string::npos) {
        Head out{buffer_.substr(0, end + 4), buffer_.substr(end + 4)};
        if (!norvo_base::utf8::is_valid(out.head)) {
            return Failed{};
        }
        return out;
    }
    if (buffer_.size() > max_head_bytes) {
        return Failed{};
    }
    return More{};
}

}  // namespace norvo_machine::egress
