#pragma once

#include <optional>
#include <string_view>

namespace norvo_buildinfo {

/// The first 7 characters of `commit` when it is exactly 12 ASCII hexadecimal digits (either
/// case, returned as written); nothing otherwise. The result views the argument.
std::optional<std::string_view> short_commit(std::string_view commit);

}  // namespace norvo_buildinfo
