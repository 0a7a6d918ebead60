#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace norvo_machine::exposures {

inline constexpr std::string_view exposures_file = "exposures.json";
inline constexpr std::string_view status_file = "exposures.status.json";
inline constexpr std::string_view ceiling_file = "ceiling.json";

/// Reads `folder`/`name` whole and parses it strictly. None when the file does not exist;
/// "{name}: {system text}" when it cannot be read or is not UTF-8; "{name}: {reader text}" with
/// the line and column when it is not JSON.
std::expected<std::optional<boost::json::value>, std::string> read_json(
    std::filesystem::path const& folder, std::string_view name);

}  // namespace norvo_machine::exposures
