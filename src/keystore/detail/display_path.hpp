#pragma once

#include <filesystem>
#include <string>

#include "base/utf8.hpp"

namespace norvo_keystore::detail {

/// A path as text for messages, bytes that are not UTF-8 shown as replacement characters.
inline std::string display_path(std::filesystem::path const& path) {
    return norvo_base::utf8::lossy(path.native());
}

}  // namespace norvo_keystore::detail
