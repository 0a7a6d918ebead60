/*
 * Short builders for the usage tests: checked ids from plain text, digests as hex, and times on
 * one fixed day.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "usage/event.hpp"

namespace norvo_usage::testing {

inline AgentId agent(std::string_view text) { return NORVO_MUST(AgentId::make(text)); }

inline SourceId source(std::string_view agent_text, std::string_view name) {
    return NORVO_MUST(SourceId::make(agent(agent_text), name));
}

// Lower-case, high half of each byte first: 0xe3 gives "e3".
inline std::string hex(std::span<std::uint8_t const> d) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : d) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

/// Milliseconds of a UTC time of 2025-01-01.
inline std::int64_t jan1(int hour, int minute) {
    // The constant is midnight; jan1(10, 1) adds 36,060 seconds, as milliseconds.
    return 1735689600000LL + (hour * 3600LL + minute * 60LL) * 1000;
}

}  // namespace norvo_usage::testing
