#pragma once

#include <filesystem>
#include <string>

#include "platform/detail/lossy_utf8.hpp"

namespace norvo_keystore::detail {

/// A path as text for messages, bytes that are not UTF-8 shown as replacement characters.
inline std::string display_path(std::filesystem::path const& path) {
    return norvo_platform::detail::lossy_utf8(path.native());
}

}  // namespace norvo_keystore::detail
