#pragma once

#include <cstdint>
#include <string_view>

#include "wire/risk.hpp"

namespace norvo_tools {

/// What an input record declares about its tool, for the catalogue: each input record R holds
/// `static ToolFacts const tool;` and names its output record as `R::Output`.
struct ToolFacts {
    std::string_view name;
    std::string_view title;
    std::string_view description;
    std::string_view version;
    std::uint64_t timeout_secs;
    bool flag;
    norvo_wire::Risk risk;
};

}  // namespace norvo_tools
