#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

/// Readers of the journal's day files, newest first, each file read backwards from its end.
namespace norvo_machine::journal {

struct Query {
    std::optional<std::uint64_t> task{};
    std::optional<std::uint64_t> since{};  // unix ms, inclusive
    std::optional<std::uint64_t> until{};  // unix ms, exclusive
    std::optional<std::string> kind{};
    std::optional<std::string> tool{};
    std::optional<std::string> author{};  // a prefix
    std::optional<std::string> text{};    // contained, ignoring case
};

/// Who is searching.
struct Viewer {
    std::string author{};
    bool see_args = false;
    bool see_sealed = false;
};

struct SearchAnswer {
    std::vector<boost::json::value> events;  // oldest first
    bool more = false;
};

struct Filter {
    std::optional<std::uint64_t> task{};
    std::optional<std::string> kind{};
    std::optional<std::string> tool{};
    std::optional<std::string> author{};
};

/// The value that replaces arguments a viewer may not see.
inline constexpr std::string_view hidden_text =
    "another author's arguments; shown only where the ceiling says secrets: true or the caller "
    "may run commands";

inline constexpr std::size_t block_bytes = 65536;
inline constexpr std::uint64_t search_budget_bytes = 67'108'864;
inline constexpr std::size_t answer_bytes = 262'144;

/// Searches the journal newest first within its bounds (limit 1..500, 64 MiB read, 256 KiB of
/// answer). Never fails: unreadable folders, files and lines are passed over.
SearchAnswer search(std::filesystem::path const& dir, Query const& query, Viewer const& viewer,
                    std::size_t limit);

/// The last lines matching `filter` exactly (at most `count`, at most 1,000), oldest first.
std::vector<boost::json::value> tail(std::filesystem::path const& dir, std::size_t count,
                                     Filter const& filter);

/// The day files of the folder, greatest name first.
std::vector<std::filesystem::path> days_newest_first(std::filesystem::path const& dir);

/// Visits the lines of a file from the last to the first, reading 64 KiB blocks from the end
/// and lowering `budget` by each block's length. The visitor returns true to stop. Returns true
/// when the reader must stop (the visitor said so, or the budget ran out before the file's
/// start), false to go on with the next file.
bool each_line_from_end(std::filesystem::path const& file, std::uint64_t& budget,
                        std::function<bool(std::string_view)> const& visit);

}  // namespace norvo_machine::journal
