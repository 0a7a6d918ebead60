#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace norvo_link {

/// One carrier message: a WebSocket text message or a binary one.
using Frame = std::variant<std::string, std::vector<std::uint8_t>>;

}  // namespace norvo_link
