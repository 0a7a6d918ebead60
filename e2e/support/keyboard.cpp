/*
 * Turns text into fake key presses by looking each character up in the display's keymap and
 * sending press and release events through XTEST.
 */
#include "e2e/support/keyboard.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace norvo_e2e {

bool type_keys(std::string const& display, std::string_view text) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) {
        return false;
    }
    KeyCode const shift = XKeysymToKeycode(d, XK_Shift_L);
    // Without a Shift key in the keymap nothing is typed at all, not even lowercase text.
    bool typed = shift != 0;
    for (char c : text) {
        if (!typed) {
            break;
        }
        // Printable ASCII characters are their own keysyms.
        auto const sym = c == '\t'   ? KeySym{XK_Tab}
                         : c == '\n' ? KeySym{XK_Return}
                                     : static_cast<KeySym>(static_cast<unsigned char>(c));
        KeyCode const code = XKeysymToKeycode(d, sym);
        bool const known = (c >= 0x20 && c <= 0x7e) || c == '\t' || c == '\n';
        if (!known || code == 0) {
            // The characters before this one have already been typed and stay typed.
            typed = false;
            break;
        }
        // On a US layout '@' shares a key with '2': level 0 gives '2' and level 1 gives '@', so
        // Shift is held. For 'a' level 0 already matches.
        bool const shifted =
            XkbKeycodeToKeysym(d, code, 0, 0) != sym && XkbKeycodeToKeysym(d, code, 0, 1) == sym;
        if (shifted) {
            XTestFakeKeyEvent(d, shift, True, CurrentTime);
        }
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        if (shifted) {
            XTestFakeKeyEvent(d, shift, False, CurrentTime);
        }
        // Waits until the X server has processed these events before the next key.
        XSync(d, False);
    }
    XCloseDisplay(d);
    return typed;
}

}  // namespace norvo_e2e
