#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace norvo_help {

/// The width help is laid out at, from what the environment says: COLUMNS when it is a
/// positive decimal number, else the terminal's width when standard output is one, else 80.
std::size_t help_width(std::optional<std::string_view> columns_variable,
                       std::optional<std::size_t> terminal_columns);

/// help_width() of this process: its COLUMNS and its standard output.
std::size_t terminal_width();

}  // namespace norvo_help
