#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tools/computer.hpp"

/// Key names and characters as X keysyms.
namespace norvo_eye_macos::keymap {

using Keysym = std::uint32_t;

inline constexpr Keysym shift_l = 0xffe1;
inline constexpr Keysym control_l = 0xffe3;
inline constexpr Keysym alt_l = 0xffe9;
inline constexpr Keysym super_l = 0xffeb;
inline constexpr Keysym caps_lock = 0xffe5;
inline constexpr Keysym tab = 0xff09;
inline constexpr Keysym return_ = 0xff0d;

/// What a key name names: an ordinary key or a modifier key, by its keysym.
struct Key {
    Keysym keysym = 0;
    bool modifier = false;

    bool operator==(Key const&) const = default;
};

/// The key of a name: one character among a-z (A-Z alike), 0-9 and the punctuation of a US
/// keyboard's unshifted level, or a word (spaces, hyphens and underscores dropped, case ignored)
/// such as "enter", "page-up", "F5", "shift" or "cmd". Nothing for any other name.
std::optional<Key> lookup(std::string_view name);

/// The modifier key a `Modifier` presses.
Keysym modifier_keysym(norvo_tools::computer::Modifier modifier);

/// The keysym that types one Unicode scalar value: a tab and a line feed or carriage return are
/// the Tab and Return keys, Latin-1 characters their own keysym, others 0x01000000 + the value.
/// Nothing for other control characters.
std::optional<Keysym> char_keysym(char32_t c);

/// The scalar values of UTF-8 text (which the JSON reader has checked).
std::u32string scalars(std::string_view utf8);

}  // namespace norvo_eye_macos::keymap
