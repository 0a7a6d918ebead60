/*
 * Translates key names, modifiers and text characters into X keysyms. A name goes through lookup,
 * which treats a single character as a key of its own and searches the word table for anything
 * longer. Text goes through scalars and then char_keysym, one character at a time. Everything
 * works on constant tables and keeps no state; what has no keysym here comes back as an empty
 * optional.
 */
#include "eye-macos/keymap.hpp"

#include <string>
#include <utility>

namespace norvo_eye_macos::keymap {

namespace {

struct Word {
    std::string_view word;
    Keysym keysym;
    bool modifier = false;
};

// lookup compares these with a name already lowered and stripped of spaces, hyphens and
// underscores, so an entry containing any of those or a capital could never match. One-character
// entries would not be reached either.
constexpr Word words[] = {
    {"enter", return_},
    {"return", return_},
    {"tab", tab},
    {"space", 0x20},
    {"spacebar", 0x20},
    {"backspace", 0xff08},
    {"delete", 0xff08},
    {"esc", 0xff1b},
    {"escape", 0xff1b},
    {"del", 0xffff},
    {"forwarddelete", 0xffff},
    {"help", 0xff63},
    {"insert", 0xff63},
    {"home", 0xff50},
    {"end", 0xff57},
    {"pageup", 0xff55},
    {"pagedown", 0xff56},
    {"left", 0xff51},
    {"arrowleft", 0xff51},
    {"right", 0xff53},
    {"arrowright", 0xff53},
    {"down", 0xff54},
    {"arrowdown", 0xff54},
    {"up", 0xff52},
    {"arrowup", 0xff52},
    {"minus", 0x2d},
    {"equal", 0x3d},
    {"equals", 0x3d},
    {"comma", 0x2c},
    {"period", 0x2e},
    {"slash", 0x2f},
    {"backslash", 0x5c},
    {"semicolon", 0x3b},
    {"quote", 0x27},
    {"apostrophe", 0x27},
    {"grave", 0x60},
    {"backquote", 0x60},
    {"bracketleft", 0x5b},
    {"bracketright", 0x5d},
    {"shift", shift_l, true},
    {"ctrl", control_l, true},
    {"control", control_l, true},
    {"alt", alt_l, true},
    {"option", alt_l, true},
    {"cmd", super_l, true},
    {"command", super_l, true},
    {"meta", super_l, true},
    {"super", super_l, true},
    {"capslock", caps_lock, true},
    // f1 to f20 follow, from 0xffbe up.
    {"f1", 0xffbe},
    {"f2", 0xffbf},
    {"f3", 0xffc0},
    {"f4", 0xffc1},
    {"f5", 0xffc2},
    {"f6", 0xffc3},
    {"f7", 0xffc4},
    {"f8", 0xffc5},
    {"f9", 0xffc6},
    {"f10", 0xffc7},
    {"f11", 0xffc8},
    {"f12", 0xffc9},
    {"f13", 0xffca},
    {"f14", 0xffcb},
    {"f15", 0xffcc},
    {"f16", 0xffcd},
    {"f17", 0xffce},
    {"f18", 0xffcf},
    {"f19", 0xffd0},
    {"f20", 0xffd1},
};

// For these characters the keysym equals the ASCII code, so lookup returns the character itself.
// Symbols that are not listed, such as '!', give nothing.
constexpr std::string_view single_keys = "abcdefghijklmnopqrstuvwxyz0123456789=-][';\\,/. `";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Decodes UTF-8 and expects valid input: continuation bytes are masked but not checked. 0xc3 0xa9
// has one extra byte, giving 0x03, then (0x03 << 6) | 0x29 = 0xe9.
std::u32string scalars(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        int extra = b < 0x80 ? 0 : b < 0xe0 ? 1 : b < 0xf0 ? 2 : 3;
        char32_t c = extra == 0   ? b
                     : extra == 1 ? (b & 0x1f)
                     : extra == 2 ? (b & 0x0f)
                                  : (b & 0x07);
        // The last byte of the character sits at i + extra and must lie inside the string; the
        // characters decoded before it are still returned.
        if (i + static_cast<std::size_t>(extra) >= s.size()) {
            break;  // cut short: not from the JSON reader
        }
        for (int k = 1; k <= extra; ++k) {
            c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3f);
        }
        out.push_back(c);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

std::optional<Key> lookup(std::string_view name) {
    auto chars = scalars(name);
    // Counts characters, not bytes, so "é" takes this branch despite its two bytes and yields
    // nothing. "A" is lowered and gives the same key as "a", with no Shift implied.
    if (chars.size() == 1) {
        auto c = chars[0];
        if (c < 0x80) {
            auto l = lower(static_cast<char>(c));
            if (single_keys.find(l) != std::string_view::npos) {
                return Key{static_cast<Keysym>(static_cast<unsigned char>(l))};
            }
        }
        return std::nullopt;
    }
    // "Page Up", "page_up" and "page-up" all become "pageup". A name made only of separators
    // becomes empty and matches no entry.
    std::string word;
    for (char c : name) {
        if (c != ' ' && c != '-' && c != '_') {
            word.push_back(lower(c));
        }
    }
    for (auto const& w : words) {
        if (w.word == word) {
            return Key{w.keysym, w.modifier};
        }
    }
    return std::nullopt;
}

Keysym modifier_keysym(norvo_tools::computer::Modifier modifier) {
    using M = norvo_tools::computer::Modifier;
    switch (modifier) {
        case M::shift:
            return shift_l;
        case M::ctrl:
            return control_l;
        case M::alt:
            return alt_l;
        case M::meta:
            return super_l;
    }
    return shift_l;
}

std::optional<Keysym> char_keysym(char32_t c) {
    // Tab and the line ends are handled first because the control range below would reject them.
    // Each character counts alone, so "\r\n" gives Return twice.
    if (c == '\t') {
        return tab;
    }
    if (c == '\n' || c == '\r') {
        return return_;
    }
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c > 0x10ffff) {
        return std::nullopt;
    }
    // Latin-1 keysyms equal their code points: 'é' is 0xe9.
    if (c <= 0xff) {
        return static_cast<Keysym>(c);
    }
    // X keysyms for other Unicode characters are the code point plus 0x01000000, so U+20AC becomes
    // 0x010020ac.
    return static_cast<Keysym>(0x01000000u + c);
}

}  // namespace norvo_eye_macos::keymap
