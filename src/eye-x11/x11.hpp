#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "computer/backend.hpp"
#include "eye-macos/host.hpp"
#include "platform/window_session.hpp"

/// The desktop backend of an X11 session: RandR displays, the window manager's window list,
/// captures through the shared-memory extension and input through XTest.
namespace norvo_eye_x11 {

namespace host = norvo_eye_macos::host;
namespace backend = norvo_computer::backend;
namespace tc = norvo_tools::computer;

/// Makes Xlib safe for threads. The app calls it first, before anything (GTK too) opens a
/// display; later calls do nothing.
void init_threads();

/// The accessibility side of the backend: trees and element actions over the session's
/// accessibility bus.
class Accessibility {
public:
    virtual ~Accessibility() = default;
    /// Whether the session's accessibility bus answers now.
    virtual bool answers() = 0;
    virtual backend::Outcome<backend::Tree> tree(std::optional<std::uint64_t> window,
                                                 std::uint32_t depth,
                                                 std::uint32_t max_elements) = 0;
    virtual backend::Outcome<backend::ScreenPoint> element_center(std::string const& element) = 0;
    /// The application of an element of the latest tree.
    virtual backend::Outcome<std::optional<std::string>> app_of(std::string const& element) = 0;
    virtual backend::Outcome<void> ui_act(std::string const& element, tc::UiAction action,
                                          std::optional<std::string> value) = 0;
};

/// The accessibility of the session's AT-SPI bus, at `session_bus` (empty: the environment's
/// session bus), with windows looked up on `display`.
std::shared_ptr<Accessibility> atspi_accessibility(std::string display,
                                                   std::string session_bus = {});

/// Stands in where no accessibility bus can be reached: never answers, and every element
/// operation fails with `permission_missing`.
std::shared_ptr<Accessibility> no_accessibility();

struct Options {
    /// The X display to use; none reads DISPLAY through `environment`.
    std::optional<std::string> display{};
    /// Reads one environment variable; none reads the process's own.
    std::function<std::optional<std::string>(char const*)> environment{};
    /// The state of the user's graphical session; none asks the system. Input and captures
    /// need it `active`.
    std::function<norvo_platform::WindowSession()> session{};
    /// None: the session's AT-SPI bus.
    std::shared_ptr<Accessibility> accessibility{};
    std::filesystem::path xclip = "/usr/bin/xclip";
    std::filesystem::path gtk_launch = "/usr/bin/gtk-launch";
    std::filesystem::path xdg_open = "/usr/bin/xdg-open";
};

/// The backend, or "computer use needs an X11 session: {}" with the reason (no DISPLAY, a
/// Wayland session, a display that cannot be opened or lacks XTEST).
backend::Outcome<backend::BackendPtr> make_backend(Options options = {});

/// The factory the app's helper host builds its backend with.
host::BackendFactory factory(Options options = {});

}  // namespace norvo_eye_x11
