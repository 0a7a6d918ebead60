#pragma once

#include <cstdint>
#include <string>

#include "update/update_error.hpp"

namespace norvo_update {

/// What an update expects to receive.
struct ArtifactTarget {
    std::string component;
    std::string platform;
    std::string architecture;
    std::string format;
    std::string version;
    std::string url;
    std::string sha256;  // 64 hexadecimal digits, either case
    std::uint64_t length = 0;

    /// The first broken rule, each message naming "targets[{index}].{field}".
    UpdateResult<void> validate(std::uint64_t index) const;
};

}  // namespace norvo_update
