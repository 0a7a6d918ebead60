#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvo_observe {

/// How severe an event is, from the most verbose to the most severe.
enum class Level : std::uint8_t { trace, debug, info, warn, error };

/// The least severe level a filter lets through; `off` lets nothing through.
enum class LevelFilter : std::uint8_t { trace, debug, info, warn, error, off };

/// Whether `filter` lets events of `level` through.
constexpr bool admits(LevelFilter filter, Level level) {
    return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(filter);
}

/// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

/// Reads "trace", "debug", "info", "warn", "error" or "off" in any letter case.
std::optional<LevelFilter> parse_level_filter(std::string_view text);

}  // namespace norvo_observe
