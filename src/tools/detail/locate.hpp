#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "json/error.hpp"

/// Finds a value again in the JSON text it was parsed from, by its path, so that a failure
/// found after parsing can name its line and column.
namespace norvo_tools::detail {

struct Found {
    std::size_t start;                     // offset of the value's first byte
    std::size_t end;                       // offset of its last byte
    std::optional<std::size_t> key_end{};  // offset of the closing quote of its key
};

/// The value at `path` in `text`, which must have parsed; none when the path leads nowhere.
std::optional<Found> find_value(std::string_view text,
                                std::span<norvo_json::Error::Segment const> path);

/// Line (from 1) and column (the bytes of that line up to and including `last`).
void place(std::string_view text, std::size_t last, std::size_t& line, std::size_t& column);

}  // namespace norvo_tools::detail
