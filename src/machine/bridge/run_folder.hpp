#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/sys.hpp"
#include "platform/unique_fd.hpp"

/// Agent folders inside the private `<temporary>/norvo-<euid>`, made and removed through
/// descriptors so that no link swapped into the shared temporary folder redirects them.
namespace norvo_machine::bridge::run_folder {

/// Opens (making with 0700 when missing) `name` inside the private folder, refusing a folder
/// that is not ours alone.
norvo_platform::sys::Result<norvo_platform::UniqueFd> open(std::filesystem::path const& temporary,
                                                           std::string const& name);

/// Opens (making when missing) `first/second` inside the private folder, both 0700.
norvo_platform::sys::Result<norvo_platform::UniqueFd> open_nested(
    std::filesystem::path const& temporary, std::string const& first, std::string const& second);

/// Removes `name` and everything in it from the private folder, following no link.
void remove(std::filesystem::path const& temporary, std::string const& name);

/// Removes `name` inside the folder `parent`, following no link; false when something stayed.
bool remove_at(int parent, std::string const& name);

}  // namespace norvo_machine::bridge::run_folder
