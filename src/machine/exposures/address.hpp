#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvo_machine::exposures {

/// "https://{name}-{address}.{gate}" from the contour that the running service keeps in
/// `folder`'s status.json; none when the file is missing or unreadable, has no contour that
/// reads, or the contour has no gate. Never fails.
std::optional<std::string> url_of(std::filesystem::path const& folder, std::string_view name);

}  // namespace norvo_machine::exposures
