#include "platform/os_error.hpp"

#include <cstring>
#include <fmt/format.h>

namespace norvo_platform {

std::string os_error_text(int code) {
    return fmt::format("{} (os error {})", std::strerror(code), code);
}

}  // namespace norvo_platform
