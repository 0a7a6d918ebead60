#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "app/assets/respond.hpp"

namespace norvo_app::assets {

/// The app's own front end, compiled in from src/app/front.
std::span<Entry const> front_table();

/// The front end's index, built once on first use and shared read-only afterwards.
Files const& front_files();

/// The scheme's answer out of the app's own front end.
Response respond_front(std::string_view path, std::optional<std::string_view> range);

}  // namespace norvo_app::assets
