#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "machine/config/faults.hpp"
#include "wire/exposure.hpp"

/// exposures.json: the exposed ports in the order they were opened, {"exposures": [...]}.
namespace norvo_machine::exposures {

using norvo_wire::Exposure;

/// The list of `folder`'s exposures.json; empty when the file is missing. A file that does not
/// read is "{file}: {reader text}".
std::expected<std::vector<Exposure>, std::string> read_list(std::filesystem::path const& folder);

/// The written form: two-space indent, `public` only when true, a final newline.
std::string render_list(std::vector<Exposure> const& list);

/// Replaces exposures.json whole; a failure is "exposures.json: {system text}".
std::expected<void, std::string> write_list(std::filesystem::path const& folder,
                                            std::vector<Exposure> const& list,
                                            config::Faults& faults = config::no_faults());

/// Maps a parsed exposures.json onto its list, with the reader's text on a misfit.
norvo_json::Result<std::vector<Exposure>> list_of(boost::json::value const& value);

}  // namespace norvo_machine::exposures
