#pragma once

#include <string_view>

#include "platform/os.hpp"

namespace norvo_computer {

/// The texts of computer use that name the operating system, one column per system.
struct Texts {
    /// Why no helper answers; macOS adds the download link after it.
    std::string_view unavailable;
    /// Where input goes when the connection breaks after sending it.
    std::string_view input_target;
    /// The start of the time-out sentence, before "did not answer within N s".
    std::string_view helper_name;
    std::string_view helper_hung;
    std::string_view never_controlled;
};

inline constexpr Texts macos_texts{
    .unavailable =
        "the macOS desktop helper is unavailable. Open NORVO from Applications if "
        "installed; otherwise this installation needs the macOS app. See ",
    .input_target = "the Mac",
    .helper_name = "the macOS desktop helper",
    .helper_hung = "Check whether the NORVO app is responding; reopen it if needed.",
    .never_controlled = "password managers, Keychain Access and norvo itself are never controlled",
};

inline constexpr Texts linux_texts{
    .unavailable =
        "the desktop helper is unavailable: start the norvo desktop app (norvo-app) in "
        "your X11 session, without --no-helper",
    .input_target = "the desktop",
    .helper_name = "the desktop helper",
    .helper_hung = "Check whether the norvo desktop app is responding; restart it if needed.",
    .never_controlled = "password managers, the keyring and norvo itself are never controlled",
};

inline constexpr Texts const& texts =
    norvo_platform::built_os == norvo_platform::Os::macos ? macos_texts : linux_texts;

}  // namespace norvo_computer
