/*
 * Builds the X11 backend and carries out its calls over separate X connections: XTestSystem owns
 * one for input, while probes, captures and window lists take theirs from thread_link.
 * make_backend checks the session and the XTEST extension, then hands the opened link to
 * X11Backend. A mouse move, press or scroll must pass on_screen before input_ turns it into
 * XTestSystem calls, and element work goes to the accessibility object. Characters the keyboard
 * lacks are put on unused keycodes by remap_spare; restore_spare sets a two-second deadline after
 * which a background thread blanks them. One mutex guards the input link and those keys.
 */
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/result.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "eye-macos/geometry.hpp"
#include "eye-macos/input.hpp"
#include "eye-x11/atspi.hpp"
#include "eye-x11/child.hpp"
#include "eye-x11/x11.hpp"
#include "eye-x11/x11_link.hpp"
#include "eye-x11/x11_screen.hpp"
#include "eye-x11/xlib.hpp"

namespace norvo_eye_x11 {

namespace geometry = norvo_eye_macos::geometry;
namespace input = norvo_eye_macos::input;
namespace keymap = norvo_eye_macos::keymap;

namespace {

using backend::Outcome;
using backend::ScreenPoint;
using norvo_platform::WindowSession;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;

// make_backend fills in the reason, as in "computer use needs an X11 session: DISPLAY is not set".
constexpr std::string_view gate_text = "computer use needs an X11 session: {}";

ToolError locked() {
    return ToolError{ErrorCode::screen_locked,
                     "the screen is locked or the user session is not on the console: unlock it "
                     "and retry"};
}

// Whether a session state lets anything be seen or done; `active` alone does.
bool no_session(WindowSession session) {
    // True where no session could be found, as opposed to one that exists but is not active. probe
    // fails on the first kind and reports the second as locked.
    return session == WindowSession::absent || session == WindowSession::undetermined;
}

ToolError no_session_found() {
    return ToolError{
        ErrorCode::failed,
        "no active graphical session was found: computer use needs this user's own graphical "
        "login session (X11), which logind reports as local, on a seat, active and unlocked; a "
        "headless X server, a remote desktop and a program running as root have none"};
}

// Why input and captures are refused in a session that is not `active`.
ToolError session_refusal(WindowSession session) {
    return no_session(session) ? no_session_found() : locked();
}

// For input and clipboard writes that did not go through; link_failed below covers the calls that
// read from the server.
ToolError not_dispatched(std::string message) {
    return ToolError{ErrorCode::not_dispatched, std::move(message)};
}

ToolError link_failed(std::string const& why) {
    return ToolError{ErrorCode::failed, fmt::format("the X server does not answer: {}", why)};
}

// X11Backend calls its accessibility object without a null check, so a session without a bus still
// needs an object. This one holds no state and gives the same permission error for each operation.
class NoAccessibility final : public Accessibility {
public:
    bool answers() override { return false; }

    Outcome<backend::Tree> tree(std::optional<std::uint64_t>, std::uint32_t,
                                std::uint32_t) override {
        return std::unexpected(atspi::permission_error());
    }

    Outcome<ScreenPoint> element_center(std::string const&) override {
        return std::unexpected(atspi::permission_error());
    }

    Outcome<std::optional<std::string>> app_of(std::string const&) override {
        return std::unexpected(atspi::permission_error());
    }

    Outcome<void> ui_act(std::string const&, tc::UiAction, std::optional<std::string>) override {
        return std::unexpected(atspi::permission_error());
    }
};

// Input through XTest on one connection of its own, guarded by one mutex; the keyboard map is
// read fresh for every look-up, since the spare key changes it. A connection whose server went
// away is opened afresh (a restarted server), with spare keys of the new keyboard.
class XTestSystem final : public input::System {
public:
    // `link` must not be null, since its name is read here; link_ is declared before name_, so it
    // is already set by then. `options` is kept by reference and has to outlive this object.
    XTestSystem(std::unique_ptr<Link> link, Options const& options)
        : link_(std::move(link)), name_(link_->name()), options_(options) {}

    // Keys still lent out go back at once: nothing of this program is left to type with them.
    ~XTestSystem() override {
        // The thread is joined before the mutex is taken: it needs the mutex to leave its wait, so
        // joining under the lock would hang. After a stop it may leave without blanking the keys,
        // which is why give_back is called here as well.
        if (giver_.joinable()) {
            giver_.request_stop();
            giver_.join();
        }
        std::lock_guard lock(mutex_);
        give_back();
    }

    Outcome<void> ready() override {
        // Asked again on each call, since the user can lock the screen between two actions.
        if (auto session = options_.session(); session != WindowSession::active) {
            return std::unexpected(session_refusal(session));
        }
        return {};
    }

    Outcome<void> motion(ScreenPoint to) override {
        std::lock_guard lock(mutex_);
        // live() comes before any use of link_, because it may put a new connection there.
        if (live() == nullptr) {
            return std::unexpected(gone("mouse move"));
        }
        // Screen -1 means the one the pointer is on. The last argument of the XTest calls is a
        // delay in milliseconds, and CurrentTime is 0, so the event goes out at once.
        XTestFakeMotionEvent(link_->dpy(), -1, geometry::round_i32(to.x), geometry::round_i32(to.y),
                             CurrentTime);
        return flushed("mouse move");
    }

    Outcome<void> button(unsigned number, bool down) override {
        std::lock_guard lock(mutex_);
        if (live() == nullptr) {
            return std::unexpected(gone("mouse button"));
        }
        XTestFakeButtonEvent(link_->dpy(), number, down ? x_true : x_false, CurrentTime);
        return flushed("mouse button");
    }

    Outcome<void> key(input::Keycode code, bool down) override {
        std::lock_guard lock(mutex_);
        if (live() == nullptr) {
            return std::unexpected(gone("key"));
        }
        XTestFakeKeyEvent(link_->dpy(), code, down ? x_true : x_false, CurrentTime);
        return flushed("key");
    }

    std::optional<input::Placement> find(keymap::Keysym keysym) override {
        std::lock_guard lock(mutex_);
        if (live() == nullptr) {
            return std::nullopt;
        }
        // Only the first two columns of each key are searched, plain and with Shift. A plain match
        // on any key wins over a shifted one found earlier, so Shift is asked for only when no key
        // types the symbol without it. An empty result means the keyboard lacks the symbol or the
        // server is gone.
        Map map = read_map();
        std::optional<input::Placement> shifted;
        for (int code = map.min; code <= map.max; ++code) {
            // The map is one flat array with `per` entries for each keycode. With min 8 and per 7,
            // the row of code 10 starts at entry (10 - 8) * 7 = 14.
            KeySym const* syms = map.syms + (code - map.min) * map.per;
            if (map.per > 0 && syms[0] == keysym) {
                XFree(map.syms);
                return input::Placement{static_cast<input::Keycode>(code), false};
            }
            if (!shifted && map.per > 1 && syms[1] == keysym) {
                shifted = input::Placement{static_cast<input::Keycode>(code), true};
            }
        }
        if (map.syms != nullptr) {
            XFree(map.syms);
        }
        return shifted;
    }

    // Each character the keyboard lacks gets a spare keycode of its own, taken in turn, so that
    // an application still reading the map for one character does not see the next.
    Outcome<input::Keycode> remap_spare(keymap::Keysym keysym) override {
        std::lock_guard lock(mutex_);
        // A key about to be typed is not given back under the typist.
        give_back_at_.reset();
        if (live() == nullptr) {
            return std::unexpected(gone("key"));
        }
        // The scan is done once per connection and its result kept: a lent key is no longer blank
        // in the map, so a new scan would miss it. A keycode is spare only if its whole row is
        // NoSymbol, and the highest codes are taken first.
        if (spares_.empty()) {
            Map map = read_map();
            for (int code = map.max; code >= map.min; --code) {
                KeySym const* syms = map.syms + (code - map.min) * map.per;
                if (std::all_of(syms, syms + map.per, [](KeySym s) { return s == NoSymbol; })) {
                    spares_.push_back(Spare{code, NoSymbol});
                }
            }
            // At least 1, so that a mapping request carries a keysym for its key.
            per_ = std::max(map.per, 1);
            if (map.syms != nullptr) {
                XFree(map.syms);
            }
        }
        if (spares_.empty()) {
            return std::unexpected(not_dispatched("the keyboard has no spare key to type with"));
        }
        // A character that still has its key keeps it, which spares the applications another
        // change of the map.
        for (auto const& s : spares_) {
            if (s.keysym == keysym) {
                return static_cast<input::Keycode>(s.code);
            }
        }
        // Goes round the list: with three spares, the fourth new character gets index 3 % 3 = 0
        // and replaces what the first key typed.
        auto& spare = spares_[next_++ % spares_.size()];
        // The symbol fills the whole row, so the key types it whether or not Shift is held.
        std::vector<KeySym> syms(static_cast<std::size_t>(per_), keysym);
        // Errors left from earlier requests are dropped first, so that the code read after sync
        // belongs to this mapping.
        link_->clear();
        XChangeKeyboardMapping(link_->dpy(), spare.code, per_, syms.data(), 1);
        if (int code = link_->sync(); code != 0) {
            link_->clear();
            return std::unexpected(
                not_dispatched(fmt::format("could not map a spare key (X error {})", code)));
        }
        // Recorded only once the server has taken the mapping. After an error the entry keeps its
        // former symbol, and the look-up above does not find the new one.
        spare.keysym = keysym;
        return static_cast<input::Keycode>(spare.code);
    }

    // The keys go back once no character has needed one for `settle`, on a thread of their
    // own: an application reads the new map only when it comes to the map's notice, which a
    // busy one may reach long after the key, and the typist need not wait for it.
    void restore_spare() override {
        std::lock_guard lock(mutex_);
        // With nothing lent there is no deadline to set and no thread to start.
        if (std::none_of(spares_.begin(), spares_.end(),
                         [](Spare const& s) { return s.keysym != NoSymbol; })) {
            return;
        }
        // Each call moves the deadline: one at 0 s sets it to 2 s, another at 1.5 s moves it to
        // 3.5 s.
        give_back_at_ = std::chrono::steady_clock::now() + settle;
        // Started when first needed, then kept until the destructor stops it.
        if (!giver_.joinable()) {
            giver_ = std::jthread([this](std::stop_token stop) { give_back_when_due(stop); });
        }
        // Wakes the thread whether it waits for a first deadline or still holds an older one.
        due_.notify_all();
    }

    std::optional<std::string> clipboard() override {
        auto ran = child::run({.program = options_.xclip,
                               .args = {"-selection", "clipboard", "-o"},
                               .environment = environment(),
                               .keep_output = true,
                               .timeout = std::chrono::seconds(5)});
        // A failed start, a non-zero status, an empty clipboard and bytes that are not UTF-8 all
        // give nothing, so the caller cannot tell them apart.
        if (!ran || ran->status != 0 || ran->output.empty() ||
            !norvo_base::utf8::is_valid(ran->output)) {
            return std::nullopt;
        }
        return std::move(ran->output);
    }

    Outcome<void> set_clipboard(std::string const& text) override {
        Atom selection = 0;
        Window before = 0;
        {
            // The mutex is held only for the X calls and let go before xclip runs, so that other
            // input need not wait up to five seconds for the child.
            std::lock_guard lock(mutex_);
            if (live() == nullptr) {
                return std::unexpected(
                    not_dispatched("could not set the clipboard: the X server is gone"));
            }
            selection = atom(link_->dpy(), "CLIPBOARD");
            if (text.empty()) {
                // Nothing to hold: the clipboard is left without an owner.
                XSetSelectionOwner(link_->dpy(), selection, x_none, CurrentTime);
                link_->sync();
                link_->clear();
                return {};
            }
            // Remembered so that the loop below can tell the new owner from the old one.
            before = XGetSelectionOwner(link_->dpy(), selection);
        }
        auto ran = child::run({.program = options_.xclip,
                               .args = {"-selection", "clipboard"},
                               .environment = environment(),
                               .input = text,
                               .timeout = std::chrono::seconds(5)});
        if (!ran) {
            return std::unexpected(
                not_dispatched(fmt::format("could not start xclip: {}", ran.error())));
        }
        if (ran->input_error) {
            return std::unexpected(not_dispatched(
                fmt::format("could not write the clipboard: {}", *ran->input_error)));
        }
        if (ran->status != 0) {
            return std::unexpected(not_dispatched("xclip failed"));
        }
        // xclip's background half takes the selection just after its first half exits.
        for (int i = 0; i < 200; ++i) {
            Window now = 0;
            {
                std::lock_guard lock(mutex_);
                // xclip has already exited with status 0 here, so a lost server only ends the
                // wait.
                if (live() == nullptr) {
                    break;
                }
                now = XGetSelectionOwner(link_->dpy(), selection);
            }
            // Done once there is an owner other than the one seen before xclip ran. At 200 rounds
            // of 5 ms the sleeps add up to one second at most; after that the call returns success
            // all the same.
            if (now != x_none && now != before) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return {};
    }

    void pause(std::chrono::milliseconds time) override { std::this_thread::sleep_for(time); }

    // Points child programs at the display the input goes to. name_ never changes, so this needs
    // no lock.
    std::vector<std::string> environment() const { return {"DISPLAY=" + name_}; }

private:
    // The range of keycodes, both ends included, with `per` symbols for each. Whoever calls
    // read_map owns `syms` and must hand it to XFree on each way out.
    struct Map {
        int min = 0;
        int max = 0;
        int per = 0;
        KeySym* syms = nullptr;
    };

    Map read_map() {
        Map map;
        XDisplayKeycodes(link_->dpy(), &map.min, &map.max);
        map.syms = XGetKeyboardMapping(link_->dpy(), static_cast<KeyCode>(map.min),
                                       map.max - map.min + 1, &map.per);
        // Without a map the range is made empty, for example min 8 and max 7, so the loops of the
        // callers run no rounds and never touch the null pointer.
        if (map.syms == nullptr) {
            map.max = map.min - 1;
            map.per = 0;
        }
        return map;
    }

    void give_back_when_due(std::stop_token const& stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            // With no deadline the thread sleeps until one is set or a stop is asked for; the loop
            // condition then tells which it was.
            if (!give_back_at_) {
                due_.wait(lock, stop, [this] { return give_back_at_.has_value(); });
                continue;
            }
            auto const at = *give_back_at_;
            // The predicate is checked once more when the time runs out. remap_spare clears the
            // deadline without waking this thread, and that is enough: an empty deadline differs
            // from `at`, so the keys stay lent.
            if (due_.wait_until(lock, stop, at, [this, at] { return give_back_at_ != at; })) {
                continue;  // used again, or asked for anew
            }
            if (!stop.stop_requested()) {
                give_back();
            }
        }
    }

    // Under the mutex: blanks every lent key.
    void give_back() {
        // Cleared first, so that the thread goes back to waiting for a new deadline instead of
        // finding the old one still due.
        give_back_at_.reset();
        if (link_->gone()) {
            return;  // the keys went with the server
        }
        // As wide as the rows remap_spare wrote, so that each column it filled is blanked.
        std::vector<KeySym> none(static_cast<std::size_t>(per_), NoSymbol);
        bool changed = false;
        for (auto& s : spares_) {
            if (s.keysym != NoSymbol) {
                XChangeKeyboardMapping(link_->dpy(), s.code, per_, none.data(), 1);
                s.keysym = NoSymbol;
                changed = true;
            }
        }
        // Xlib queues requests, and on the background thread no event may follow to push them out,
        // so they are sent here. Errors are dropped, as nobody waits for the result.
        if (changed) {
            link_->sync();
            link_->clear();
        }
    }

    static ToolError gone(std::string_view what) {
        return not_dispatched(
            fmt::format("could not send the {} event: the X server is gone", what));
    }

    // Waits until the server has taken the event, so that what is asked next, on any
    // connection, sees it.
    Outcome<void> flushed(std::string_view what) {
        XSync(link_->dpy(), 0);
        // A caught value of -1 marks a lost connection, and without this check the event would
        // count as sent.
        if (link_->caught() == -1) {
            return std::unexpected(gone(what));
        }
        return {};
    }

    // The connection to use, under the mutex: the one there while its server answers, else a
    // new one to the same display; nullptr when none can be opened. A lost connection is never
    // touched again.
    Display* live() {
        if (!link_->gone()) {
            return link_->dpy();
        }
        auto opened = Link::open(name_);
        if (!opened) {
            return nullptr;
        }
        int event = 0;
        int error = 0;
        int major = 0;
        int minor = 0;
        // A server without XTEST cannot take input. The new connection is dropped again and link_
        // stays as it was, so the next call makes another attempt.
        if (XTestQueryExtension((*opened)->dpy(), &event, &error, &major, &minor) == 0) {
            return nullptr;
        }
        link_ = std::move(*opened);
        // The spare keycodes belonged to the old server's keyboard. With the list empty, the next
        // remap_spare scans the new one.
        spares_.clear();
        per_ = 1;
        next_ = 0;
        return link_->dpy();
    }

    std::unique_ptr<Link> link_;
    std::string const name_;
    Options const& options_;
    // Guards link_ and the spare-key state below. The private helpers that touch them expect it to
    // be held already and do not lock it, since a std::mutex cannot be locked twice by one thread.
    std::mutex mutex_;

    struct Spare {
        int code = 0;
        KeySym keysym = NoSymbol;  // what it types now
    };

    static constexpr std::chrono::seconds settle{2};

    // Empty until a character first needs a spare key, and again after a reconnect.
    std::vector<Spare> spares_;
    int per_ = 1;
    std::size_t next_ = 0;
    // When the lent keys go back; nothing while none is lent or a character is being typed.
    std::optional<std::chrono::steady_clock::time_point> give_back_at_;
    // The _any kind, because plain std::condition_variable has no waits that take a stop token.
    std::condition_variable_any due_;
    // Last: it stops before the members it uses go.
    std::jthread giver_;
};

class X11Backend final : public backend::Backend {
public:
    // system_ gets a reference to the member options_, not to the parameter, which is moved from
    // and ends with the constructor.
    X11Backend(Options options, std::string display, std::unique_ptr<Link> input_link)
        : options_(std::move(options))
        , display_(std::move(display))
        , system_(std::move(input_link), options_) {}

    // Held keys and buttons are released while system_ and its connection still exist. Members go
    // afterwards in reverse order, so system_ gives its spare keys back before options_ is
    // destroyed.
    ~X11Backend() override { input_.release_all(); }

    std::string name() const override { return "x11"; }

    // Fails when the X server does not answer or no graphical session was found; otherwise
    // what the server cannot tell is left out.
    Outcome<backend::Probe> probe() override {
        auto link = thread_link(display_);
        if (!link) {
            return std::unexpected(link_failed(link.error()));
        }
        backend::Probe p;
        p.displays = screen::displays(**link);
        if (auto f = screen::frontmost(**link); f && !f->name.empty()) {
            p.frontmost_app = f->name;
        }
        p.cursor = screen::pointer(**link);
        // Checked after the reads: a connection lost on the way would otherwise pass for a desktop
        // with no displays, front application or pointer.
        if ((*link)->caught() == -1) {
            return std::unexpected(link_failed("the connection to " + display_ + " was lost"));
        }
        auto const session = options_.session();
        if (no_session(session)) {
            return std::unexpected(no_session_found());
        }
        // The states without a session have returned above, so anything but `active` here means a
        // session that exists but cannot be used now.
        p.locked = session != WindowSession::active;
        p.permissions.screen_capture = "not_needed";
        // A silent bus is reported as "unknown", not as refused, and does not make the probe fail.
        p.permissions.accessibility = options_.accessibility->answers() ? "granted" : "unknown";
        return p;
    }

    Outcome<backend::CaptureFrame> capture(backend::CaptureTarget target, bool cursor) override {
        // Checked before the X server is asked, so a locked session gives the lock error even when
        // the server is gone too.
        if (auto session = options_.session(); session != WindowSession::active) {
            return std::unexpected(session_refusal(session));
        }
        auto link = thread_link(display_);
        if (!link) {
            return std::unexpected(link_failed(link.error()));
        }
        return screen::capture(**link, target, cursor);
    }

    // Never fails: an unreadable list is an empty one.
    Outcome<std::vector<tc::WindowInfo>> windows() override {
        auto link = thread_link(display_);
        if (!link) {
            return std::vector<tc::WindowInfo>{};
        }
        auto displays = screen::displays(**link);
        auto raw = screen::raw_windows(**link);
        // The active window itself is the focused one when it is listed; otherwise the first
        // window of its process.
        auto front = screen::front_window(**link);
        // The first pass names no focused process; the loop below then marks the active window by
        // its number.
        auto list = geometry::list_windows(raw, displays, std::nullopt);
        for (auto& w : list) {
            if (front && w.id == *front && w.on_screen) {
                w.focused = true;
                return list;
            }
        }
        auto app = screen::frontmost(**link);
        // Reached when the active window is unknown, not listed or not on screen. The list is
        // built anew with the pid of the frontmost application, or with none if that is unknown
        // too.
        return geometry::list_windows(raw, displays, app ? app->pid : std::nullopt);
    }

    Outcome<backend::Tree> tree(std::optional<std::uint64_t> window, std::uint32_t depth,
                                std::uint32_t max_elements) override {
        return options_.accessibility->tree(window, depth, max_elements);
    }

    Outcome<ScreenPoint> element_center(std::string const& element) override {
        return options_.accessibility->element_center(element);
    }

    Outcome<std::optional<std::string>> app_of(std::optional<std::uint64_t> window,
                                               std::optional<std::string> element) override {
        // An element's application is the accessibility bus's to tell; a window's and the
        // front's are the window list's.
        if (element) {
            // An element takes precedence when a window is given as well.
            return options_.accessibility->app_of(*element);
        }
        auto link = thread_link(display_);
        if (!link) {
            return std::unexpected(link_failed(link.error()));
        }
        if (window) {
            for (auto const& w : screen::raw_windows(**link)) {
                if (w.number == *window) {
                    return std::optional<std::string>(w.owner);
                }
            }
            // A window that is not listed gives an empty answer, not an error; only a server that
            // does not answer is one.
            return std::optional<std::string>();
        }
        if (auto front = screen::frontmost(**link)) {
            return std::optional<std::string>(front->name);
        }
        return std::optional<std::string>();
    }

    Outcome<void> ui_act(std::string const& element, tc::UiAction action,
                         std::optional<std::string> value) override {
        return options_.accessibility->ui_act(element, action, std::move(value));
    }

    Outcome<void> pointer_move(ScreenPoint to) override {
        NORVO_TRY(on_screen(to));
        return input_.pointer_move(to);
    }

    // A release goes where the pointer is, so only a press is aimed.
    Outcome<void> pointer_button(tc::Button button, bool down, ScreenPoint at) override {
        // Refusing a release because of its point would leave the button held down.
        if (down) {
            NORVO_TRY(on_screen(at));
        }
        return input_.pointer_button(button, down, at);
    }

    Outcome<void> scroll(ScreenPoint at, std::int32_t dx, std::int32_t dy) override {
        NORVO_TRY(on_screen(at));
        return input_.scroll(at, dx, dy);
    }

    Outcome<void> key(std::string const& key, std::vector<tc::Modifier> const& modifiers,
                      bool down) override {
        return input_.key(key, modifiers, down);
    }

    Outcome<void> type_text(std::string const& text, tc::TypeMethod method) override {
        return input_.type_text(text, method);
    }

    Outcome<void> open(backend::OpenRequest const& request) override {
        bool const has_path = request.path.has_value();
        std::filesystem::path program;
        std::vector<std::string> args;
        // Without an app the path goes to xdg-open; with one, gtk-launch gets the app and then the
        // path, if any. App "editor" with path "/tmp/a.txt" runs `gtk-launch editor /tmp/a.txt`.
        if (!request.app) {
            if (!has_path) {
                return std::unexpected(ToolError::bad_args("open needs an app or a path"));
            }
            if (request.path->starts_with('-')) {
                return std::unexpected(ToolError::bad_args("a path may not start with '-'"));
            }
            program = options_.xdg_open;
            args.push_back(*request.path);
        } else {
            // A leading '-' would be read by the launcher as an option instead of a name.
            if (request.app->starts_with('-') || (has_path && request.path->starts_with('-'))) {
                return std::unexpected(
                    ToolError::bad_args("an app or path may not start with '-'"));
            }
            program = options_.gtk_launch;
            args.push_back(*request.app);
            if (has_path) {
                args.push_back(*request.path);
            }
        }
        auto const name = program.filename().string();
        // A launcher that waits for what it opened is left running: the app has started.
        auto ran = child::run({.program = program,
                               .args = std::move(args),
                               .environment = system_.environment(),
                               .timeout = std::chrono::seconds(10),
                               .leave_running = true});
        if (!ran) {
            return std::unexpected(ToolError{
                ErrorCode::failed, fmt::format("could not run {}: {}", name, ran.error())});
        }
        // Only a launcher that has ended with a non-zero status counts as a failure; one still
        // running after ten seconds is a success. Its error output may hold any bytes, so it is
        // made valid UTF-8 before it goes into the message.
        if (!ran->still_running && ran->status != 0) {
            auto said = norvo_base::utf8::lossy(ran->error_output);
            return std::unexpected(
                ToolError{ErrorCode::not_found,
                          fmt::format("open failed: {}", norvo_base::trim_space(said))});
        }
        return {};
    }

    void release_all() override { input_.release_all(); }

    std::optional<tc::Point> cursor() override {
        auto link = thread_link(display_);
        if (!link) {
            return std::nullopt;
        }
        auto at = screen::pointer(**link);
        if (!at) {
            return std::nullopt;
        }
        return tc::Point{geometry::round_i32(at->x), geometry::round_i32(at->y)};
    }

    bool request_permission(std::string const& permission) override {
        if (permission == "screen") {
            return true;  // X11 asks nothing of a capture
        }
        if (permission == "accessibility") {
            return options_.accessibility->answers();
        }
        // Other permission names are refused.
        return false;
    }

private:
    // X carries 16-bit coordinates, so a point off every display would land somewhere else on
    // one: it is refused before anything is posted.
    Outcome<void> on_screen(ScreenPoint at) {
        // Nothing is posted when the displays cannot be read.
        auto link = thread_link(display_);
        if (!link) {
            return std::unexpected(
                not_dispatched(fmt::format("the X server does not answer: {}", link.error())));
        }
        auto displays = screen::displays(**link);
        // A lost connection can leave the display list empty, and the point would then be blamed
        // as lying outside every display.
        if ((*link)->caught() == -1) {
            return std::unexpected(not_dispatched(fmt::format(
                "the X server does not answer: the connection to {} was lost", display_)));
        }
        // For example, x = 70000 cut to 16 bits is 70000 - 65536 = 4464, which may well be on a
        // display.
        if (!geometry::on_some_display(displays, at.x, at.y)) {
            return std::unexpected(ToolError::bad_args(
                fmt::format("the point ({}, {}) lies outside every display: aim at something on "
                            "the screen",
                            at.x, at.y)));
        }
        return {};
    }

    // The order of these members matters: system_ refers to options_, and input_ is built on
    // system_, so each must be declared after what it uses.
    Options options_;
    std::string display_;
    XTestSystem system_;
    input::Input input_{system_};
};

std::optional<std::string> from_process(char const* name) {
    // Copied at once, since a later change of the environment may overwrite the text getenv points
    // to. A variable set to nothing gives an empty string, an unset one gives no value.
    if (char const* v = std::getenv(name); v != nullptr) {
        return std::string(v);
    }
    return std::nullopt;
}

}  // namespace

// Has to be passed in Options::accessibility, since make_backend takes a null pointer there as a
// wish for the AT-SPI bus.
std::shared_ptr<Accessibility> no_accessibility() { return std::make_shared<NoAccessibility>(); }

Outcome<backend::BackendPtr> make_backend(Options options) {
    // Has to run before Link::open below, the first use of Xlib here.
    init_threads();
    if (!options.environment) {
        options.environment = from_process;
    }
    if (!options.session) {
        options.session = [] { return norvo_platform::current_window_session(); };
    }
    auto gate = [](std::string why) {
        return std::unexpected(ToolError{ErrorCode::failed, fmt::format(gate_text, why)});
    };
    std::string display;
    // A display given by the caller is taken as it is, and the environment is not looked at.
    if (options.display) {
        display = *options.display;
    } else {
        auto type = options.environment("XDG_SESSION_TYPE");
        // Tested before DISPLAY, because a Wayland session often sets DISPLAY too, for its X
        // compatibility server. Either sign of Wayland is enough.
        if (options.environment("WAYLAND_DISPLAY").value_or("") != "" ||
            type.value_or("") == "wayland") {
            return gate("this is a Wayland session");
        }
        display = options.environment("DISPLAY").value_or("");
        if (display.empty()) {
            return gate("DISPLAY is not set");
        }
    }
    auto link = Link::open(display);
    if (!link) {
        return gate(link.error());
    }
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    // Input depends on XTEST, so a display without it is refused now instead of at the first
    // click.
    if (XTestQueryExtension((*link)->dpy(), &event, &error, &major, &minor) == 0) {
        return gate(fmt::format("the X server on {} has no XTEST extension", display));
    }
    // Filled in only after the display has passed its checks, and before `display` is moved away
    // below.
    if (!options.accessibility) {
        options.accessibility = atspi_accessibility(display);
    }
    // The link opened for the checks becomes the input connection, so no second one is opened for
    // it.
    return std::make_shared<X11Backend>(std::move(options), std::move(display), std::move(*link));
}

host::BackendFactory factory(Options options) {
    // The lambda keeps its own options and passes a copy on each call, so the defaults
    // make_backend fills in do not carry over to the next backend. An accessibility object the
    // caller supplied is shared by all of them.
    return [options = std::move(options)] { return make_backend(options); };
}

}  // namespace norvo_eye_x11
