#pragma once

#include <string_view>

#include "platform/os.hpp"

namespace norvo_app_stage {

/// The stage's texts that name the operating system, one column per system.
struct Texts {
    std::string_view unnamed_machine;  // what the stage calls a machine without a label
};

inline constexpr Texts macos_texts{.unnamed_machine = "this Mac"};

inline constexpr Texts linux_texts{.unnamed_machine = "this computer"};

inline constexpr Texts const& texts =
    norvo_platform::built_os == norvo_platform::Os::macos ? macos_texts : linux_texts;

}  // namespace norvo_app_stage
