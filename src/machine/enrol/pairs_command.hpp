#pragma once

#include <expected>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

/// `norvo pair`, `norvo unpair` and `norvo pairs` on the paired clients of a config folder.
namespace norvo_machine::enrol {

/// Pairs the key (trimmed of white space) with the note: prints "paired" or "already paired".
std::expected<int, std::string> pair_command(std::filesystem::path const& folder,
                                             std::string_view key, std::string_view note,
                                             std::ostream& out);

/// Prints "removed" or "not paired".
std::expected<int, std::string> unpair_command(std::filesystem::path const& folder,
                                               std::string_view key, std::ostream& out);

/// Prints each paired client as its key, two spaces and its note.
int pairs_command(std::filesystem::path const& folder, std::ostream& out);

}  // namespace norvo_machine::enrol
