#pragma once

#include <string>
#include <string_view>

/// Typing on an X display as a person does at its keyboard.
namespace norvo_e2e {

/// Types `text` (printable ASCII, and Tab and Return for '\t' and '\n') key by key into whatever
/// has the keyboard on `display`, through XTEST: each character's key in the server's own keymap,
/// with Shift held where the character is that key's shifted one ('@', 'A'). False when the display
/// does not open or a character has no key there.
bool type_keys(std::string const& display, std::string_view text);

}  // namespace norvo_e2e
