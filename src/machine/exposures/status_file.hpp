#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "machine/config/faults.hpp"
#include "machine/config/transaction.hpp"

/// exposures.status.json: the exposure names the server refused as taken in its last welcome,
/// {"taken": [...]}. The service is its one writer.
namespace norvo_machine::exposures {

/// The taken names. Never fails: a missing, unreadable or malformed file, or one with any key
/// besides `taken`, reads as none.
std::vector<std::string> read_taken(std::filesystem::path const& folder);

/// The taken names of a parsed exposures.status.json, or the reader's text.
norvo_json::Result<std::vector<std::string>> taken_in(boost::json::value const& value);

/// Replaces exposures.status.json whole; no names writes an empty `taken` list, which clears
/// earlier refusals.
config::IoResult<void> write_taken(std::filesystem::path const& folder,
                                   std::vector<std::string> const& names,
                                   config::Faults& faults = config::no_faults());

}  // namespace norvo_machine::exposures
