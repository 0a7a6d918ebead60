#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace norvo_machine::egress {

inline constexpr std::size_t max_head_bytes = 8192;
inline constexpr std::size_t head_read_bytes = 512;

/// A complete request head (through its blank line) and the bytes that came after it.
struct Head {
    std::string head;
    std::string early;
};

/// Gathers a request head from the reads of a connection: complete once "\r\n\r\n" has
/// arrived, failed once more than 8192 bytes came without it, or when the head is not UTF-8
/// (the bytes after it are not looked at).
class HeadReader {
public:
    struct More {};

    struct Failed {};

    using State = std::variant<More, Head, Failed>;

    /// Adds one read's bytes.
    State add(std::string_view bytes);

private:
    std::string buffer_;
};

}  // namespace norvo_machine::egress
