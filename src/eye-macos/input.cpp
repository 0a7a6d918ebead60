/*
 * Posts pointer, key and text input through System and records what is held down, so that
 * release_all can undo it. Presses and releases that come as separate calls enter the lists only
 * once posted; clicks, taps and the paste chord are pressed and released within one call and are
 * not recorded. The mutex guards the three lists and is not recursive, so a method that holds it
 * must not call another that locks. Text is either tapped out key by key or pasted through the
 * clipboard.
 */
#include "eye-macos/input.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "base/quoted.hpp"

namespace norvo_eye_macos::input {

using norvo_tools::ErrorCode;
using norvo_tools::ToolError;

namespace {

// Runs `f` at scope end unless dismissed, which covers each early return after it. Declare it
// after whatever `f` captures by reference, so that it is destroyed first.
template <class F>
class Undo {
public:
    explicit Undo(F f) : f_(std::move(f)) {}

    ~Undo() {
        if (armed_) {
            f_();
        }
    }

    Undo(Undo const&) = delete;
    Undo& operator=(Undo const&) = delete;

    void dismiss() { armed_ = false; }

private:
    F f_;
    bool armed_ = true;
};

template <class T>
void remove_all(std::vector<T>& v, T const& x) {
    v.erase(std::remove(v.begin(), v.end(), x), v.end());
}

constexpr std::chrono::milliseconds per_character{2};
// How long the pasted text stays on the clipboard before the earlier content is put back.
constexpr std::chrono::milliseconds paste_wait{250};

}  // namespace

unsigned button_number(tc::Button button) {
    switch (button) {
        case tc::Button::left:
            return 1;
        case tc::Button::right:
            return 3;
        case tc::Button::middle:
            return 2;
    }
    return 1;
}

Outcome<void> Input::pointer_move(ScreenPoint to) {
    if (auto ok = system_.ready(); !ok) {
        return ok;
    }
    std::lock_guard lock(mutex_);
    return system_.motion(to);
}

Outcome<void> Input::pointer_button(tc::Button button, bool down, ScreenPoint at) {
    if (auto ok = system_.ready(); !ok) {
        return ok;
    }
    auto number = button_number(button);
    std::lock_guard lock(mutex_);
    // The pointer is moved first so that the press lands on `at`; if the move fails, nothing is
    // pressed.
    if (down) {
        if (auto moved = system_.motion(at); !moved) {
            return moved;
        }
    }
    // A release goes where the pointer is, so that a drag ends where it was taken.
    if (auto posted = system_.button(number, down); !posted) {
        return posted;
    }
    // Recorded only after the post succeeded. A second press of the same button adds no second
    // entry, and a failed release leaves the entry for release_all.
    if (down) {
        if (std::find(buttons_.begin(), buttons_.end(), number) == buttons_.end()) {
            buttons_.push_back(number);
        }
    } else {
        remove_all(buttons_, number);
    }
    return {};
}

Outcome<void> Input::scroll(ScreenPoint at, std::int32_t dx, std::int32_t dy) {
    // Called before the lock is taken, because pointer_move locks the same mutex.
    if (auto moved = pointer_move(at); !moved) {
        return moved;
    }
    std::lock_guard lock(mutex_);
    auto clicks = [&](std::int32_t lines, unsigned negative, unsigned positive) -> Outcome<void> {
        auto number = lines < 0 ? negative : positive;
        // Widened to 64 bits before negating, since the lowest int32 has no positive counterpart
        // in 32 bits. A dy of -3 clicks button 4 three times; zero clicks nothing.
        auto count = lines < 0 ? -static_cast<std::int64_t>(lines) : std::int64_t{lines};
        for (std::int64_t i = 0; i < count; ++i) {
            if (auto ok = system_.button(number, true); !ok) {
                return ok;
            }
            if (auto ok = system_.button(number, false); !ok) {
                return ok;
            }
        }
        return {};
    };
    if (auto ok = clicks(dy, 4, 5); !ok) {
        return ok;
    }
    return clicks(dx, 6, 7);
}

Outcome<Keycode> Input::code_of(Keysym keysym) {
    auto placed = system_.find(keysym);
    // A keysym that needs Shift is refused, because the callers post the bare keycode and would
    // get the unshifted symbol.
    if (!placed || placed->shifted) {
        return std::unexpected(
            ToolError{ErrorCode::not_dispatched,
                      fmt::format("the keyboard has no key for keysym 0x{:x}", keysym)});
    }
    return placed->code;
}

// A modifier can be down for two reasons: pressed by its own name, or added by the press of an
// ordinary key that is still held.
bool Input::modifier_held(Keycode code) const {
    if (std::find(modifier_keys_.begin(), modifier_keys_.end(), code) != modifier_keys_.end()) {
        return true;
    }
    return std::any_of(keys_.begin(), keys_.end(), [&](HeldKey const& k) {
        return std::find(k.modifiers.begin(), k.modifiers.end(), code) != k.modifiers.end();
    });
}

Outcome<void> Input::key(std::string const& name, std::vector<tc::Modifier> const& modifiers,
                         bool down) {
    auto key = keymap::lookup(name);
    if (!key) {
        return std::unexpected(
            ToolError::bad_args(fmt::format("unknown key name {}", norvo_base::quoted(name))));
    }
    if (auto ok = system_.ready(); !ok) {
        return ok;
    }
    std::lock_guard lock(mutex_);
    auto code = code_of(key->keysym);
    if (!code) {
        return std::unexpected(std::move(code).error());
    }
    // A modifier key ignores `modifiers`. Removing its code before adding it keeps one entry
    // however often the press repeats, so one release clears it.
    if (key->modifier) {
        if (auto ok = system_.key(*code, down); !ok) {
            return ok;
        }
        remove_all(modifier_keys_, *code);
        if (down) {
            modifier_keys_.push_back(*code);
        }
        return {};
    }
    if (!down) {
        auto held = std::find_if(keys_.begin(), keys_.end(),
                                 [&](HeldKey const& k) { return k.code == *code; });
        // Posted even when the key is not recorded as held. On failure the entry stays, so its
        // modifiers are not forgotten.
        if (auto ok = system_.key(*code, false); !ok) {
            return ok;
        }
        if (held != keys_.end()) {
            // Taken out before the erase, which destroys the entry. The key is already up here,
            // and the modifiers its press added follow in reverse order; the `modifiers` argument
            // plays no part in a release.
            auto added = std::move(held->modifiers);
            keys_.erase(held);
            for (auto m = added.rbegin(); m != added.rend(); ++m) {
                (void)system_.key(*m, false);
            }
        }
        return {};
    }
    // Press the modifiers not held yet; should anything fail, they are let go again.
    std::vector<Keycode> added;
    Undo undo([&] {
        for (auto m = added.rbegin(); m != added.rend(); ++m) {
            (void)system_.key(*m, false);
        }
    });
    for (auto m : modifiers) {
        auto mcode = code_of(keymap::modifier_keysym(m));
        if (!mcode) {
            return std::unexpected(std::move(mcode).error());
        }
        // A modifier that is already down is not added, so this key's release will not lift it.
        // With ctrl held by name, pressing and releasing c with ctrl leaves ctrl down.
        if (modifier_held(*mcode) || std::find(added.begin(), added.end(), *mcode) != added.end()) {
            continue;
        }
        if (auto ok = system_.key(*mcode, true); !ok) {
            return ok;
        }
        added.push_back(*mcode);
    }
    if (auto ok = system_.key(*code, true); !ok) {
        return ok;
    }
    // From here the modifiers belong to the held key. This must come before `added` is moved from,
    // and after the last step that can fail.
    undo.dismiss();
    auto held =
        std::find_if(keys_.begin(), keys_.end(), [&](HeldKey const& k) { return k.code == *code; });
    if (held == keys_.end()) {
        keys_.push_back(HeldKey{*code, std::move(added)});
    } else {
        // The key was already held and is pressed again: newly pressed modifiers join its entry,
        // so that its one release lifts them too.
        held->modifiers.insert(held->modifiers.end(), added.begin(), added.end());
    }
    return {};
}

Outcome<void> Input::tap(Keycode code) {
    if (auto ok = system_.key(code, true); !ok) {
        return ok;
    }
    return system_.key(code, false);
}

Outcome<void> Input::type_keys(std::u32string const& chars) {
    bool remapped = false;
    // Covers the error returns as well, so the spare mapping is given back however the loop ends.
    Undo restore([&] {
        if (remapped) {
            system_.restore_spare();
        }
    });
    for (auto c : chars) {
        auto keysym = keymap::char_keysym(c);
        if (!keysym) {
            continue;  // a control character types nothing
        }
        bool plain;
        {
            // Locked just long enough to read the lists. A held modifier could change what an
            // ordinary key types, so `plain` decides below whether the keyboard's own key will do.
            std::lock_guard lock(mutex_);
            plain = modifier_keys_.empty() &&
                    std::none_of(keys_.begin(), keys_.end(),
                                 [](HeldKey const& k) { return !k.modifiers.empty(); });
        }
        auto placed = system_.find(*keysym);
        Keycode code = 0;
        // With nothing held, 'a' uses its own key where the layout has it unshifted. 'A' normally
        // needs Shift, so it goes through a spare keycode that carries the keysym on every level.
        if (placed && !placed->shifted && plain) {
            code = placed->code;
        } else {
            auto spare = system_.remap_spare(*keysym);
            if (!spare) {
                return std::unexpected(std::move(spare).error());
            }
            remapped = true;
            code = *spare;
        }
        if (auto ok = tap(code); !ok) {
            return ok;
        }
        system_.pause(per_character);
    }
    return {};
}

Outcome<void> Input::paste(std::string const& text) {
    // Read before the clipboard is overwritten, as the text to put back at the end.
    auto saved = system_.clipboard();
    if (auto ok = system_.set_clipboard(text); !ok) {
        return ok;
    }
    auto ctrl = code_of(keymap::control_l);
    auto v = code_of('v');
    if (!ctrl || !v) {
        return std::unexpected(!ctrl ? std::move(ctrl).error() : std::move(v).error());
    }
    {
        if (auto ok = system_.key(*ctrl, true); !ok) {
            return ok;
        }
        // Lets Ctrl go when the block ends, also when the tap fails, so the chord is complete
        // before the wait begins.
        Undo release_ctrl([&] { (void)system_.key(*ctrl, false); });
        if (auto ok = tap(*v); !ok) {
            return ok;
        }
    }
    // The application fetches the clipboard only after it sees the key press. Restoring without
    // this wait could make it paste the old content.
    system_.pause(paste_wait);
    // With nothing saved the clipboard is emptied rather than left holding the text.
    (void)system_.set_clipboard(saved.value_or(""));
    return {};
}

Outcome<void> Input::type_text(std::string const& text, tc::TypeMethod method) {
    if (auto ok = system_.ready(); !ok) {
        return ok;
    }
    // Every byte of a multi-byte UTF-8 character is 0x80 or above, so a byte test is enough. Under
    // auto_, "abc" is typed and "é" is pasted; empty text counts as ASCII and types nothing.
    bool ascii = std::all_of(text.begin(), text.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (method == tc::TypeMethod::keys || (method == tc::TypeMethod::auto_ && ascii)) {
        return type_keys(keymap::scalars(text));
    }
    return paste(text);
}

void Input::release_all() {
    std::lock_guard lock(mutex_);
    for (auto b : buttons_) {
        (void)system_.button(b, false);
    }
    for (auto const& k : keys_) {
        (void)system_.key(k.code, false);
    }
    // A separate pass, so that every ordinary key is up before the first modifier is lifted.
    // Results are ignored throughout, so that one failed release does not keep the others from
    // being tried.
    for (auto const& k : keys_) {
        for (auto m = k.modifiers.rbegin(); m != k.modifiers.rend(); ++m) {
            (void)system_.key(*m, false);
        }
    }
    for (auto m : modifier_keys_) {
        (void)system_.key(m, false);
    }
    buttons_.clear();
    keys_.clear();
    modifier_keys_.clear();
}

bool Input::holds_anything() const {
    std::lock_guard lock(mutex_);
    return !buttons_.empty() || !keys_.empty() || !modifier_keys_.empty();
}

}  // namespace norvo_eye_macos::input
