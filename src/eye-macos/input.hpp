#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "computer/backend.hpp"
#include "eye-macos/keymap.hpp"

/// The input state of a desktop backend: what it pressed and has not released, posted through a
/// system it is given, so that everything it holds can be let go when a peer leaves.
namespace norvo_eye_macos::input {

namespace tc = norvo_tools::computer;
using keymap::Keysym;
using norvo_computer::backend::Outcome;
using norvo_computer::backend::ScreenPoint;

using Keycode = std::uint32_t;

/// Where the keyboard has a keysym: its keycode and whether the keysym needs Shift there.
struct Placement {
    Keycode code = 0;
    bool shifted = false;
};

/// The system calls input goes through: posting, the keyboard map, the clipboard, waiting.
class System {
public:
    virtual ~System() = default;
    /// Nothing, or the error that forbids input now (permission, locked screen).
    virtual Outcome<void> ready() = 0;
    virtual Outcome<void> motion(ScreenPoint to) = 0;
    /// A press or release of an X pointer button (1 left, 2 middle, 3 right, 4-7 the wheels).
    virtual Outcome<void> button(unsigned number, bool down) = 0;
    virtual Outcome<void> key(Keycode code, bool down) = 0;
    virtual std::optional<Placement> find(Keysym keysym) = 0;
    /// Maps a spare keycode to `keysym` on every level and gives that keycode.
    virtual Outcome<Keycode> remap_spare(Keysym keysym) = 0;
    /// Gives the spare keycodes their own mapping back, at once or once the application had
    /// time to read the keys typed with them.
    virtual void restore_spare() = 0;
    /// The clipboard's text, or nothing when it holds none.
    virtual std::optional<std::string> clipboard() = 0;
    virtual Outcome<void> set_clipboard(std::string const& text) = 0;
    virtual void pause(std::chrono::milliseconds time) = 0;
};

/// The X pointer button of a `Button`.
unsigned button_number(tc::Button button);

class Input {
public:
    explicit Input(System& system) : system_(system) {}

    Outcome<void> pointer_move(ScreenPoint to);
    Outcome<void> pointer_button(tc::Button button, bool down, ScreenPoint at);
    /// Positive `dx` scrolls right, positive `dy` down, one wheel click a line.
    Outcome<void> scroll(ScreenPoint at, std::int32_t dx, std::int32_t dy);
    /// One press or release of a named key. A press holds the `modifiers` not already held until
    /// the key's release; a modifier key's own press holds it until its release.
    Outcome<void> key(std::string const& name, std::vector<tc::Modifier> const& modifiers,
                      bool down);
    Outcome<void> type_text(std::string const& text, tc::TypeMethod method);
    /// Lets go of every button and key this input holds. Never fails.
    void release_all();

    /// Whether anything is held, for tests and the host's checks.
    bool holds_anything() const;

private:
    struct HeldKey {
        Keycode code = 0;
        /// The modifier keycodes its press added, released with it.
        std::vector<Keycode> modifiers{};
    };

    Outcome<Keycode> code_of(Keysym keysym);
    bool modifier_held(Keycode code) const;
    Outcome<void> type_keys(std::u32string const& chars);
    Outcome<void> paste(std::string const& text);
    Outcome<void> tap(Keycode code);

    System& system_;
    mutable std::mutex mutex_;
    std::vector<unsigned> buttons_;       // in press order
    std::vector<HeldKey> keys_;           // ordinary keys
    std::vector<Keycode> modifier_keys_;  // modifier keys pressed by name
};

}  // namespace norvo_eye_macos::input
