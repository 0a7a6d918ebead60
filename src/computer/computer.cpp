/*
 * Carries out desktop viewing and input requests against a Backend, turning each into a result or
 * a ToolError and, when an audit folder is set, a log line. Captures leave a CaptureMap per
 * display, through which later clicks and zooms go from image pixels to screen points; outlines
 * likewise leave the set of element ids that may be named next. Input tools fill an InputPlan for
 * input_frame, which gates, validates, checks the receiving app, takes the lease, dispatches,
 * settles and observes. Maps, ids and the lease sit behind state_, while input_lock_ lets one
 * input run at a time.
 */
#include "computer/computer.hpp"

#include <cmath>
#include <fmt/format.h>
#include <functional>
#include <limits>

#include <boost/json/object.hpp>

#include "base/utf8_case.hpp"
#include "base/white_space.hpp"
#include "tools/payload.hpp"

namespace norvo_computer {

namespace json = boost::json;
using namespace std::chrono_literals;
using norvo_tools::ErrorCode;
using norvo_tools::Payload;
using steady = std::chrono::steady_clock;

namespace {

// Length of the sliding window over which Lease counts input actions.
constexpr auto minute = std::chrono::seconds{60};
// Longest hold for a click or key press; a larger `hold_ms` is refused, not shortened.
constexpr std::uint64_t hold_max_ms = 5000;
// Most rows window_list returns, counted after the app filter.
constexpr std::size_t window_rows = 200;

ToolError refuse(ErrorCode code, std::string message) {
    return ToolError{code, std::move(message)};
}

ToolError bad_args(std::string message) { return ToolError::bad_args(std::move(message)); }

std::string const locked_text =
    "the screen is locked or asleep: the owner has to unlock it; nothing can be seen or done "
    "until then";

template <class T>
json::value payload(T const& v) {
    return Payload<T>::write(v);
}

// The audit keeps every field of the input, absent options as null.
json::value with_nulls(json::value v, std::initializer_list<std::string_view> keys) {
    // Only objects are touched, and a key already present keeps its value: {x: 5} with the keys x
    // and y becomes {x: 5, y: null}.
    if (auto* o = v.if_object()) {
        for (auto k : keys) {
            if (!o->contains(k)) {
                o->emplace(k, nullptr);
            }
        }
    }
    return v;
}

// Lowercases by scalar value, then encodes back to UTF-8 by hand. ui_wait applies it to both the
// needle and the searched text, so the two are folded alike.
std::string lower(std::string_view s) {
    auto l = norvo_base::utf8::to_lower(norvo_base::utf8::decode(s));
    std::string out;
    for (char32_t c : l) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // Two bytes: U+00E9 gives 0xC3 0xA9, the upper five bits in the lead byte and the low
            // six in the second.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // Three bytes: U+20AC gives 0xE2 0x82 0xAC.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            // Four bytes: U+1F600 gives 0xF0 0x9F 0x98 0x80.
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        // Bytes of the form 10xxxxxx continue a character, so counting the others counts
        // characters: the two bytes of "é" add 1.
        n += (c & 0xC0) != 0x80;
    }
    return n;
}

// Folds only A to Z and compares other bytes exactly, so "Editor" equals "editor" but "É" and "é"
// differ.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (l(a[i]) != l(b[i])) {
            return false;
        }
    }
    return true;
}

// Falls back to the first listed display when none is marked primary; no value means the list was
// empty.
std::optional<std::uint32_t> primary_or_first(std::vector<tc::DisplayInfo> const& displays) {
    for (auto const& d : displays) {
        if (d.primary) {
            return d.id;
        }
    }
    if (displays.empty()) {
        return std::nullopt;
    }
    return displays.front().id;
}

// A difference in one field, even the name or the primary flag, counts as a change and makes
// CoordMap::current refuse the old map.
bool same_display(tc::DisplayInfo const& a, tc::DisplayInfo const& b) {
    return a.id == b.id && a.width == b.width && a.height == b.height && a.scale == b.scale &&
           a.x == b.x && a.y == b.y && a.primary == b.primary && a.name == b.name;
}

std::string_view modifier_key(tc::Modifier m) {
    switch (m) {
        case tc::Modifier::shift:
            return "Shift";
        case tc::Modifier::ctrl:
            return "Control";
        case tc::Modifier::alt:
            return "Alt";
        case tc::Modifier::meta:
            return "Meta";
    }
    // Reached only for a value outside the enumerators.
    return "Shift";
}

// Presses the modifiers in order; returns how many went down and the first failure.
std::pair<std::size_t, Outcome<void>> press_modifiers(Backend& b,
                                                      std::vector<tc::Modifier> const& mods) {
    // Stops at the first failure, when i equals the number already down: if the third of three
    // fails, the caller gets 2 and releases just those two.
    for (std::size_t i = 0; i < mods.size(); ++i) {
        auto r = b.key(std::string(modifier_key(mods[i])), {}, true);
        if (!r) {
            return {i, std::unexpected(std::move(r).error())};
        }
    }
    return {mods.size(), {}};
}

void release_modifiers(Backend& b, std::vector<tc::Modifier> const& mods, std::size_t pressed) {
    // Counts down so the last key pressed goes up first; with pressed at 0 the loop body does not
    // run. Failures are dropped so the remaining modifiers still get their release.
    for (std::size_t i = pressed; i-- > 0;) {
        (void)b.key(std::string(modifier_key(mods[i])), {}, false);
    }
}

// Gives the audit its outcome and detail: "ok" alone, or the error code's text with its message.
// The result is only read, so audited can still return it.
template <class T>
std::pair<std::string, std::optional<std::string>> outcome_pair(Outcome<T> const& r) {
    if (r) {
        return {"ok", std::nullopt};
    }
    return {std::string(norvo_tools::text(r.error().code)), r.error().message};
}

}  // namespace

// Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. NaN and the infinities become 0.
std::int32_t round_i32(double v) {
    if (!std::isfinite(v)) {
        return 0;
    }
    double r = std::round(v);
    // Clamped before the cast because converting a double outside the int32 range is undefined
    // behavior; 3e9 becomes 2147483647.
    return static_cast<std::int32_t>(std::clamp(r, -2147483648.0, 2147483647.0));
}

// Lease.

Outcome<LeaseGrant> Lease::take(steady::time_point now, std::chrono::milliseconds lease,
                                std::uint64_t limit) {
    // Drops entries a full minute old or older. Actions are pushed as they happen, so the loop can
    // stop at the first recent one.
    while (!window.empty() && window.front() <= now && now - window.front() >= minute) {
        window.pop_front();
    }
    // A refusal returns before the push and leaves last alone, so refused attempts neither use up
    // the quota nor extend the lease.
    if (window.size() >= limit) {
        std::uint64_t wait = 1;
        // The window can be empty here only when limit is 0; the wait then stays at 1.
        if (!window.empty()) {
            auto age = window.front() <= now ? now - window.front() : steady::duration{0};
            auto left = minute - age;
            if (left < steady::duration{0}) {
                left = steady::duration{0};
            }
            // Whole seconds rounded down, plus one, so the advice is not too short: an oldest
            // entry 49.5 s old leaves 10.5 s and gives 11.
            wait = static_cast<std::uint64_t>(
                       std::chrono::duration_cast<std::chrono::seconds>(left).count()) +
                   1;
        }
        return std::unexpected(
            refuse(ErrorCode::rate_limited,
                   fmt::format("at most {} input actions a minute; wait about {} s, or use element "
                               "actions and fewer, larger steps",
                               limit, wait)));
    }
    // A fresh grant means no last action is on record: there was none yet, or a release or pause
    // reset it. Idle time equal to the lease still counts as held; only a longer one is lapsed,
    // which makes input_frame release held input first.
    LeaseGrant grant = LeaseGrant::fresh;
    if (last) {
        auto since = *last <= now ? now - *last : steady::duration{0};
        grant = since > lease ? LeaseGrant::lapsed : LeaseGrant::held;
    }
    window.push_back(now);
    last = now;
    return grant;
}

// Changes nothing: old entries stay in the window and are skipped in the count, since only take
// removes them. Without a last action, held and idle_ms keep their defaults.
LeaseInfo Lease::info(steady::time_point now, std::chrono::milliseconds lease) const {
    LeaseInfo out;
    if (last) {
        auto since = *last <= now ? now - *last : steady::duration{0};
        out.held = since <= lease;
        out.idle_ms = settle::whole_ms(since);
    }
    for (auto t : window) {
        // The same boundary as in take: an entry exactly 60 s old no longer counts.
        if (t > now || now - t < minute) {
            ++out.actions_last_minute;
        }
    }
    return out;
}

// Coordinates.

tc::Geometry CaptureMap::geometry() const {
    // The origin is rounded here for the caller, while aim works from the unrounded map.
    return tc::Geometry{
        display, image_w, image_h, points_per_pixel.x, round_i32(origin.x), round_i32(origin.y)};
}

void CoordMap::record(CaptureMap map) {
    // Each display keeps just its newest map, and last names the display meant by a pixel target
    // that gives none.
    last = map.display;
    by_display[map.display] = std::move(map);
}

Outcome<CaptureMap> CoordMap::current(std::optional<std::uint32_t> wanted,
                                      std::vector<tc::DisplayInfo> const& probed) const {
    // An explicit display wins over the one captured last.
    auto display = wanted ? wanted : last;
    if (!display) {
        return std::unexpected(refuse(ErrorCode::stale_capture,
                                      "no screen_capture yet: take one, then aim in its pixels"));
    }
    auto it = by_display.find(*display);
    if (it == by_display.end()) {
        return std::unexpected(
            refuse(ErrorCode::stale_capture,
                   fmt::format("no screen_capture of display {} yet: take one first", *display)));
    }
    // The map alone does not prove the display still exists, so it is looked up in the probe the
    // caller has just taken.
    auto d =
        std::find_if(probed.begin(), probed.end(), [&](auto const& p) { return p.id == *display; });
    if (d == probed.end()) {
        return std::unexpected(refuse(
            ErrorCode::display_gone,
            fmt::format("display {} is not there any more: call screen_info, then capture again",
                        *display)));
    }
    // Pixel positions hold only for the layout they were captured in. After a move or a change of
    // scale the old map would send a click elsewhere, so it is refused, not adjusted.
    if (!same_display(*d, it->second.info)) {
        return std::unexpected(refuse(
            ErrorCode::stale_capture,
            fmt::format("display {} changed since the last capture: capture it again", *display)));
    }
    return it->second;
}

// Collects the bracketed id that opens an outline line: "  [e12] button" gives e12. A line that
// starts with something else after its white space, or has no closing bracket, gives nothing, and
// later brackets are ignored.
std::set<std::string> element_ids(std::string_view outline) {
    std::set<std::string> ids;
    while (!outline.empty()) {
        auto nl = outline.find('\n');
        std::string_view line = outline.substr(0, nl);
        // The last line may lack a newline, and the view is then emptied to end the loop; npos + 1
        // would wrap to 0 and read the same line forever.
        outline = nl == std::string_view::npos ? std::string_view{} : outline.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Leading white space of any kind, then "[id]".
        std::size_t i = 0;
        // White space is judged on decoded characters because some of it takes several bytes, so k
        // counts characters while i has to be a byte offset.
        auto decoded = norvo_base::utf8::decode(line);
        std::size_t k = 0;
        while (k < decoded.size() && norvo_base::is_white_space(decoded[k])) {
            ++k;
        }
        // Find the byte offset of the k-th scalar value.
        std::size_t seen = 0;
        // Steps over one lead byte and its continuation bytes per character. A single two-byte
        // space before "[7]" gives k = 1 and i = 2, the place of the bracket.
        while (i < line.size() && seen < k) {
            ++i;
            while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) {
                ++i;
            }
            ++seen;
        }
        if (i < line.size() && line[i] == '[') {
            auto close = line.find(']', i + 1);
            if (close != std::string_view::npos) {
                ids.emplace(line.substr(i + 1, close - i - 1));
            }
        }
    }
    return ids;
}

// Construction, ids and policy.

Computer::Computer(BackendPtr backend, AppsPolicy policy, Settings settings, Clock const& clock)
    : settings_(std::move(settings))
    , backend_(std::move(backend))
    , clock_(clock)
    , policy_(std::make_shared<AppsPolicy const>(std::move(policy))) {
    // Without an audit_dir audit_ stays null, and each use of it tests for that. Pruning here
    // applies the age and size limits before the first record of this run.
    if (settings_.audit_dir) {
        audit_ = std::make_unique<audit::Audit>(*settings_.audit_dir, clock_);
        audit_->prune();
    }
}

// With an audit the id joins wall time and sequence number, as in a1700000000000-3. The sequence
// starts at 0 in each run, so the time is what tells the ids of two runs apart. The same id names
// the log line and the PNG.
std::string Computer::new_id() {
    if (audit_) {
        return fmt::format("a{}-{}", epoch_ms(clock_.wall()), audit_->next_sequence());
    }
    return fmt::format("a{}", id_counter_.fetch_add(1));
}

// Copies the shared_ptr under the lock. The caller then reads its policy without the lock, and a
// set_policy meanwhile leaves that object intact.
std::shared_ptr<AppsPolicy const> Computer::policy() const { return *policy_.lock(); }

void Computer::set_policy(AppsPolicy policy) {
    // Built before the lock is taken, so readers wait only for the pointer assignment.
    auto next = std::make_shared<AppsPolicy const>(std::move(policy));
    *policy_.lock() = std::move(next);
}

LeaseInfo Computer::lease_info() const {
    auto state = state_.lock();
    return state->lease.info(clock_.now(), settings_.lease);
}

void Computer::release_all() {
    // The next input then gets a fresh grant. The one-minute window is kept, so releasing does not
    // refund the quota.
    state_.lock()->lease.last.reset();
    backend_->release_all();
}

// Logs a result and hands it back unchanged, for success and failure alike. The arguments go to
// the record as given, so a tool that takes private text has to redact them first, as input_frame
// does.
template <class T>
T Computer::audited(std::string const& id, std::string_view tool, json::value args, T result) {
    if (audit_) {
        auto [outcome, detail] = outcome_pair(result);
        audit_->record(id, tool, std::move(args), outcome, std::move(detail));
    }
    return result;
}

// Gates.

bool Computer::paused() const {
    if (!settings_.pause_file) {
        return false;
    }
    std::error_code ec;
    // Existence alone matters. symlink_status does not follow links, so a pause file that is a
    // dangling link still pauses control.
    auto st = std::filesystem::symlink_status(*settings_.pause_file, ec);
    return !ec && st.type() != std::filesystem::file_type::not_found;
}

// First step of an input: refuses when control is paused, the screen is locked or accessibility is
// denied, and otherwise returns the probe that input_frame aims with and later compares the
// frontmost app against.
Outcome<Probe> Computer::control_gate() {
    if (paused()) {
        bool had = false;
        {
            // Takes the lease away and notes whether there was one, so held input is released on
            // the first paused call and not again on each later one. The scope ends the state lock
            // before the backend is called.
            auto state = state_.lock();
            had = state->lease.last.has_value();
            state->lease.last.reset();
        }
        if (had) {
            backend_->release_all();
        }
        return std::unexpected(refuse(ErrorCode::lease_paused,
                                      "the owner paused control on this machine; ask them to "
                                      "resume it, and look with screen_capture meanwhile"));
    }
    auto probe = NORVO_TRY(backend_->probe());
    if (probe.locked) {
        return std::unexpected(refuse(ErrorCode::screen_locked, locked_text));
    }
    if (probe.permissions.accessibility == "denied") {
        return std::unexpected(missing("accessibility"));
    }
    return probe;
}

// The gate for looking. It has no pause check, so captures, snapshots and waits still work while
// control is paused, as the pause message promises.
Outcome<Probe> Computer::probe_for_screen() {
    auto probe = NORVO_TRY(backend_->probe());
    if (probe.locked) {
        return std::unexpected(refuse(ErrorCode::screen_locked, locked_text));
    }
    if (probe.permissions.screen_capture == "denied") {
        return std::unexpected(missing("screen"));
    }
    return probe;
}

// Builds the error without asking the system for anything, which is why selftest uses it directly.
ToolError Computer::permission_missing(std::string const& permission) {
    std::string_view label = permission == "accessibility" ? "accessibility" : "screen capture";
    return ToolError{
        ErrorCode::permission_missing,
        fmt::format("{} is not granted to norvo on this machine: a person has to grant it there",
                    label),
        json::object{{"permission", permission}}};
}

ToolError Computer::missing(std::string const& permission) {
    // insert tells whether the name is new, so the system is asked at most once per permission in
    // the life of this object. The lock on asked_ ends with this statement, before the backend
    // call.
    bool fresh = asked_.lock()->insert(permission).second;
    auto plain = permission_missing(permission);
    if (fresh && backend_->request_permission(permission)) {
        plain.message +=
            "; the system is asking for it on this computer now: once allowed, call "
            "again";
        // Set only when the backend says a prompt was raised, so a caller can tell from `asked`
        // that waiting and trying again may help.
        plain.details = json::object{{"permission", permission}, {"asked", true}};
    }
    return plain;
}

Outcome<void> Computer::require_app(std::optional<std::string> const& app,
                                    std::optional<std::string> const& title,
                                    bool exec_allowed) const {
    // An unknown receiver gives the policy nothing to judge, so it is refused and not assumed to
    // be allowed.
    if (!app || app->empty()) {
        return std::unexpected(refuse(ErrorCode::app_not_allowed,
                                      "cannot tell which app would receive this input, so it is "
                                      "refused; bring an allowed app to the front first"));
    }
    // The local pointer keeps this policy alive until the reason has been copied into the message,
    // even if set_policy replaces it meanwhile.
    auto p = policy();
    auto v = p->verdict(*app, title ? std::optional<std::string_view>(*title) : std::nullopt,
                        exec_allowed);
    if (v.kind == VerdictKind::allowed) {
        return {};
    }
    return std::unexpected(refuse(ErrorCode::app_not_allowed,
                                  fmt::format("control into {} is refused: {}", *app, v.reason)));
}

// Picks the title judged together with an app: that of its focused window, or else of its first
// listed one. There is none when the app has no window in the list, as when the list could not be
// read.
std::optional<std::string> Computer::focus_title(std::vector<tc::WindowInfo> const& windows,
                                                 std::string_view app) {
    tc::WindowInfo const* first = nullptr;
    for (auto const& w : windows) {
        if (!ascii_iequal(w.app, app)) {
            continue;
        }
        if (w.focused) {
            return w.title;
        }
        if (first == nullptr) {
            first = &w;
        }
    }
    if (first == nullptr) {
        return std::nullopt;
    }
    return first->title;
}

std::pair<std::optional<std::string>, std::optional<std::string>> Computer::frontmost(
    Probe const& probe, std::vector<tc::WindowInfo> const& windows) {
    // With no known frontmost app both halves are empty, and require_app then refuses the input.
    if (!probe.frontmost_app) {
        return {};
    }
    return {probe.frontmost_app, focus_title(windows, *probe.frontmost_app)};
}

// Looking.

Outcome<tc::ScreenInfoOut> Computer::screen_info() {
    auto id = new_id();
    auto result = [&]() -> Outcome<tc::ScreenInfoOut> {
        // Asks the backend directly and not through a gate, so a locked screen or a denied
        // permission comes back as data, not as an error.
        auto probe = NORVO_TRY(backend_->probe());
        tc::ScreenInfoOut out;
        out.backend = backend_->name();
        out.displays = std::move(probe.displays);
        out.frontmost_app = std::move(probe.frontmost_app);
        if (probe.cursor) {
            out.cursor = tc::Point{round_i32(probe.cursor->x), round_i32(probe.cursor->y)};
        }
        out.locked = probe.locked;
        out.permissions = std::move(probe.permissions);
        out.control_paused = paused();
        return out;
    }();
    return audited(id, "screen_info", json::object{}, std::move(result));
}

Outcome<tc::WindowListOut> Computer::window_list(tc::WindowList const& args, bool exec_allowed) {
    auto id = new_id();
    auto result = [&]() -> Outcome<tc::WindowListOut> {
        // Called for its refusals alone; the probe it returns is not needed.
        NORVO_TRY(probe_for_screen());
        auto windows = NORVO_TRY(backend_->windows());
        tc::WindowListOut out;
        for (auto& w : windows) {
            if (!args.app || glob_match(*args.app, w.app)) {
                out.windows.push_back(std::move(w));
            }
        }
        // Cut after filtering, so `truncated` means that more than 200 windows matched. The
        // verdicts below are then worked out only for the rows that are kept.
        if (out.windows.size() > window_rows) {
            out.truncated = true;
            out.windows.resize(window_rows);
        }
        // One policy serves the whole list, so a set_policy halfway cannot mix two policies in one
        // answer.
        auto p = policy();
        for (auto& w : out.windows) {
            w.consent = std::string(p->verdict(w.app, w.title, exec_allowed).word());
        }
        return out;
    }();
    json::object a;
    a["app"] = args.app ? json::value(*args.app) : json::value(nullptr);
    return audited(id, "window_list", std::move(a), std::move(result));
}

// Checks each ability without prompting, sending input or writing to the audit. A failed probe or
// a locked screen ends it early; after that each part gets its own row whether or not the others
// passed.
std::vector<SelfTestRow> Computer::selftest() {
    std::vector<SelfTestRow> rows;
    auto probe = backend_->probe();
    if (!probe) {
        rows.push_back({"probe", false, probe.error().message});
        return rows;
    }
    rows.push_back({"probe", true, fmt::format("{} display(s)", probe->displays.size())});
    if (probe->locked) {
        rows.push_back({"screen", false, locked_text});
        return rows;
    }
    if (probe->displays.empty()) {
        rows.push_back({"capture", false, "this machine reports no display"});
    } else if (probe->permissions.screen_capture == "denied") {
        rows.push_back({"capture", false, permission_missing("screen").message});
    } else {
        // The dereference relies on the empty list being handled above: with at least one display
        // primary_or_first has a value.
        auto frame =
            backend_->capture(backend::DisplayTarget{*primary_or_first(probe->displays)}, false);
        if (frame) {
            rows.push_back({"capture", true, fmt::format("{}x{} px", frame->width, frame->height)});
        } else {
            rows.push_back({"capture", false, frame.error().message});
        }
    }
    bool const ax_denied = probe->permissions.accessibility == "denied";
    if (ax_denied) {
        rows.push_back({"accessibility_tree", false, permission_missing("accessibility").message});
    } else {
        // A small sample, depth 2 and at most 50 elements. It does not go through register_tree,
        // so the element ids accepted before the test stay valid.
        auto tree = backend_->tree(std::nullopt, 2, 50);
        if (tree) {
            rows.push_back(
                {"accessibility_tree", true, fmt::format("{} element(s)", tree->elements)});
        } else {
            rows.push_back({"accessibility_tree", false, tree.error().message});
        }
    }
    // Inferred from the accessibility permission; nothing is tried.
    rows.push_back({"input", !ax_denied, "not sent: a test would move the pointer"});
    return rows;
}

// Captures, crops, encodes and records the map that later pixel targets use. A region is given in
// the pixels of the display's previous image, so each zoom builds on the one before.
Outcome<Computer::CaptureResult> Computer::capture_core(
    std::vector<tc::DisplayInfo> const& displays, backend::CaptureTarget target,
    std::optional<tc::Region> region, std::uint32_t max_edge, bool cursor) {
    std::optional<CaptureMap> earlier;
    auto const* display_target = std::get_if<backend::DisplayTarget>(&target);
    if (display_target != nullptr && region) {
        // Read before the capture because recording the new map at the end replaces this one. The
        // lock covers the lookup and not the backend call.
        auto state = state_.lock();
        earlier = NORVO_TRY(state->coords.current(display_target->id, displays));
    }
    auto frame = NORVO_TRY(backend_->capture(target, cursor));
    // The frame says which display it came from, which for a window target is not known
    // beforehand. Its entry in the probe becomes the layout that CoordMap::current compares with
    // later.
    auto info = std::find_if(displays.begin(), displays.end(),
                             [&](auto const& d) { return d.id == frame.display; });
    if (info == displays.end()) {
        return std::unexpected(refuse(
            ErrorCode::display_gone,
            fmt::format("display {} is not there any more: call screen_info", frame.display)));
    }
    std::optional<imaging::Crop> crop;
    if (earlier) {
        auto const& e = *earlier;
        // Goes from earlier image pixels to screen points, then to frame pixels. With origins at
        // 0, 1.125 points per pixel and a frame scale of 2, a region with x 100 and w 200 gives nx
        // = 225 and fx = 675, a crop 450 pixels wide.
        double const nx =
            (e.origin.x + region->x * e.points_per_pixel.x - e.frame_origin.x) * e.frame_scale;
        double const ny =
            (e.origin.y + region->y * e.points_per_pixel.y - e.frame_origin.y) * e.frame_scale;
        double const fx = nx + region->w * e.points_per_pixel.x * e.frame_scale;
        double const fy = ny + region->h * e.points_per_pixel.y * e.frame_scale;
        // Limits a value to the frame and turns a non-finite one into 0, both before the cast,
        // which would be undefined for NaN or a huge number.
        auto clamp_to = [](double v, std::uint32_t hi) {
            if (!std::isfinite(v)) {
                return std::int64_t{0};
            }
            return static_cast<std::int64_t>(std::clamp(std::round(v), 0.0, double(hi)));
        };
        auto x0 = clamp_to(nx, frame.width), y0 = clamp_to(ny, frame.height);
        auto x1 = clamp_to(fx, frame.width), y1 = clamp_to(fy, frame.height);
        // Catches a region that is empty, wholly off the frame or too small to survive rounding;
        // one that is only partly outside has been trimmed by now. It also keeps the unsigned
        // width and height below from wrapping.
        if (x1 <= x0 || y1 <= y0) {
            return std::unexpected(bad_args("the region is empty or outside the display"));
        }
        crop =
            imaging::Crop{static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                          static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
    }
    auto encoded = NORVO_TRY(imaging::encode(frame, crop, max_edge));
    CaptureMap map;
    map.info = *info;
    double const cx = crop ? crop->x : 0;
    double const cy = crop ? crop->y : 0;
    // Frame pixels divided by the scale are points: a crop starting at pixel 225 with scale 2, on
    // a display at 0, starts at point 112.5.
    map.origin = {cx / frame.scale + frame.origin_x, cy / frame.scale + frame.origin_y};
    // Combines the shrinking of the image with the display scale: 2880 source pixels shown as 1280
    // are 2.25 per image pixel, and at scale 2 that makes 1.125 points. The axes are computed
    // apart because their ratios can differ slightly.
    map.points_per_pixel = {
        static_cast<double>(encoded.source_width) / encoded.width / frame.scale,
        static_cast<double>(encoded.source_height) / encoded.height / frame.scale};
    map.frame_origin = {static_cast<double>(frame.origin_x), static_cast<double>(frame.origin_y)};
    map.frame_scale = frame.scale;
    map.display = frame.display;
    map.image_w = encoded.width;
    map.image_h = encoded.height;
    // Recorded only once encoding has succeeded, so a failed capture leaves the previous map in
    // use. A window capture is stored under its display too, and from then on pixels for that
    // display refer to the window's image.
    state_.lock()->coords.record(map);
    return CaptureResult{std::move(encoded), std::move(map)};
}

Outcome<tc::ScreenCaptureOut> Computer::screen_capture(tc::ScreenCapture const& args) {
    auto id = new_id();
    auto result = [&]() -> Outcome<tc::ScreenCaptureOut> {
        auto probe = NORVO_TRY(probe_for_screen());
        // Out-of-range values are clamped, not refused: 10 becomes 32 and 5000 becomes 2000.
        std::uint32_t const edge =
            args.max_edge ? std::clamp<std::uint32_t>(*args.max_edge, 32, 2000) : 1280;
        backend::CaptureTarget target;
        if (args.window) {
            if (args.display) {
                return std::unexpected(bad_args("give a window or a display, not both"));
            }
            if (args.region) {
                return std::unexpected(bad_args("a region zooms into a display, not a window"));
            }
            target = backend::WindowTarget{*args.window};
        } else {
            auto d = args.display ? args.display : primary_or_first(probe.displays);
            if (!d) {
                return std::unexpected(
                    refuse(ErrorCode::display_gone, "this machine reports no display"));
            }
            target = backend::DisplayTarget{*d};
        }
        auto captured =
            NORVO_TRY(capture_core(probe.displays, target, args.region, edge, args.cursor));
        // Saved under the id the caller gets back, so the image and its log line can be matched. A
        // failed save does not fail the capture.
        if (audit_) {
            audit_->save_png(id, captured.encoded.png);
        }
        return tc::ScreenCaptureOut{captured.encoded.image(), captured.map.geometry(), id};
    }();
    json::object a;
    a["display"] = args.display ? json::value(*args.display) : json::value(nullptr);
    a["window"] = args.window ? json::value(*args.window) : json::value(nullptr);
    if (args.region) {
        a["region"] = json::object{{"x", args.region->x},
                                   {"y", args.region->y},
                                   {"w", args.region->w},
                                   {"h", args.region->h}};
    } else {
        a["region"] = nullptr;
    }
    a["max_edge"] = args.max_edge ? json::value(*args.max_edge) : json::value(nullptr);
    a["cursor"] = args.cursor;
    return audited(id, "screen_capture", std::move(a), std::move(result));
}

// The picture returned after an input. A failure gives none, because the input has already
// happened and must not be reported as failed. A success also replaces the display's map, so the
// next click is aimed in this picture's pixels.
std::optional<std::pair<tc::Image, tc::Geometry>> Computer::observe_image(
    std::string const& id, std::uint32_t display, std::optional<Probe> probe) {
    if (!probe) {
        auto p = backend_->probe();
        if (!p) {
            return std::nullopt;
        }
        probe = std::move(*p);
    }
    auto captured =
        capture_core(probe->displays, backend::DisplayTarget{display}, std::nullopt, 1280, false);
    if (!captured) {
        return std::nullopt;
    }
    if (audit_) {
        audit_->save_png(id, captured->encoded.png);
    }
    return std::pair{captured->encoded.image(), captured->map.geometry()};
}

// Turns a target into a screen point and checks the app that would receive it. Pixels go through
// the last capture's map and the window under the point; an element goes through its own center
// and app. Both routes end in the same display check.
Outcome<Computer::Aim> Computer::aim(tc::Target const& target, Probe const& probe,
                                     std::vector<tc::WindowInfo> const& windows,
                                     bool exec_allowed) {
    Aim out;
    if (!target.element) {
        if (!target.x || !target.y) {
            return std::unexpected(bad_args("give an element, or both x and y"));
        }
        CaptureMap map;
        {
            auto state = state_.lock();
            // The map is copied out, so the state lock is gone before the window search and the
            // policy check.
            map = NORVO_TRY(state->coords.current(target.display, probe.displays));
        }
        std::int64_t const px = *target.x, py = *target.y;
        // Valid pixels run from 0 to size - 1: an image 1280 wide takes 0 to 1279.
        if (px < 0 || py < 0 || px >= map.image_w || py >= map.image_h) {
            return std::unexpected(
                bad_args(fmt::format("({}, {}) is outside the {}x{} image of "
                                     "display {}",
                                     px, py, map.image_w, map.image_h, map.display)));
        }
        // Takes the middle of the image pixel, then steps back half a frame pixel. With origin 0,
        // 1.125 points per pixel and frame scale 2, pixel 100 becomes 113.0625 - 0.25 = 112.8125;
        // at one point per pixel and scale 1, pixel 10 gives exactly 10.
        out.point = {map.origin.x + map.points_per_pixel.x * (px + 0.5) - 0.5 / map.frame_scale,
                     map.origin.y + map.points_per_pixel.y * (py + 0.5) - 0.5 / map.frame_scale};
        std::optional<std::string> app, title;
        bool hit = false;
        // The first listed on-screen window that holds the point decides the app. Right and bottom
        // edges are exclusive, so the shared edge of two adjoining windows belongs to one of them,
        // and the sums are done in double to avoid integer overflow.
        for (auto const& w : windows) {
            if (w.on_screen && w.x <= out.point.x && out.point.x < double(w.x) + w.w &&
                w.y <= out.point.y && out.point.y < double(w.y) + w.h) {
                app = w.app;
                title = w.title;
                hit = true;
                break;
            }
        }
        // With no window under the point, as when the list could not be read, the frontmost app is
        // judged instead.
        if (!hit) {
            std::tie(app, title) = frontmost(probe, windows);
        }
        NORVO_TRY(require_app(app, title, exec_allowed));
        out.display = map.display;
    } else {
        if (target.x || target.y) {
            return std::unexpected(bad_args("give an element or x and y, not both"));
        }
        // Checked against the latest outline before the backend is asked, so an id from an older
        // snapshot is refused here.
        NORVO_TRY(check_element(*target.element));
        out.point = NORVO_TRY(backend_->element_center(*target.element));
        auto app = NORVO_TRY(backend_->app_of(std::nullopt, *target.element));
        std::optional<std::string> title;
        if (app) {
            title = focus_title(windows, *app);
        }
        NORVO_TRY(require_app(app, title, exec_allowed));
        // Finds the display that input_frame will watch and picture afterwards. If none holds the
        // center, the check below refuses the target.
        for (auto const& d : probe.displays) {
            if (d.x <= out.point.x && out.point.x < double(d.x) + d.width && d.y <= out.point.y &&
                out.point.y < double(d.y) + d.height) {
                out.display = d.id;
                break;
            }
        }
    }
    // Input must land where the app check looked: on a display the gate's probe reported.
    bool on_screen = false;
    // A NaN or infinite coordinate leaves on_screen false and is refused. Pixel targets are tested
    // as well, since lying inside the image does not by itself put the computed point on a
    // display.
    if (std::isfinite(out.point.x) && std::isfinite(out.point.y)) {
        for (auto const& d : probe.displays) {
            if (d.x <= out.point.x && out.point.x < double(d.x) + d.width && d.y <= out.point.y &&
                out.point.y < double(d.y) + d.height) {
                on_screen = true;
                break;
            }
        }
    }
    if (!on_screen) {
        return std::unexpected(
            bad_args("the target lies outside every display: aim at something on the screen"));
    }
    return out;
}

// Replaces the accepted ids instead of adding to them, so ids found only in an earlier outline
// stop working. The counter also rises for trees read by ui_wait and observe_ui, so snapshot names
// can skip numbers.
std::string Computer::register_tree(std::string const& outline) {
    auto ids = element_ids(outline);
    auto state = state_.lock();
    ++state->snapshots;
    state->elements = std::move(ids);
    return fmt::format("s{}", state->snapshots);
}

Outcome<void> Computer::check_element(std::string const& element) const {
    auto state = state_.lock();
    // Until a first outline has been read there is no set at all, and each id is refused.
    if (state->elements && !state->elements->empty() && state->elements->contains(element)) {
        return {};
    }
    return std::unexpected(refuse(
        ErrorCode::element_gone,
        fmt::format("element {} is not in the latest ui_snapshot: take a new snapshot and use its "
                    "ids",
                    element)));
}

// Reads the outline after an input with the same limits ui_snapshot uses by default. A failure
// gives none, so the finished input is still reported as done.
std::optional<std::string> Computer::observe_ui() {
    auto tree = backend_->tree(std::nullopt, 12, 400);
    if (!tree) {
        return std::nullopt;
    }
    register_tree(tree->text);
    return std::move(tree->text);
}

Outcome<tc::UiSnapshotOut> Computer::ui_snapshot(tc::UiSnapshot const& args) {
    auto id = new_id();
    auto result = [&]() -> Outcome<tc::UiSnapshotOut> {
        auto probe = NORVO_TRY(probe_for_screen());
        // probe_for_screen tests only the lock and the screen permission, so the one needed for
        // reading elements is tested here.
        if (probe.permissions.accessibility == "denied") {
            return std::unexpected(missing("accessibility"));
        }
        // A depth of 0 becomes 1 and one of 100 becomes 64; the element limit is clamped in the
        // same way to 1..3000.
        std::uint32_t depth = args.depth ? std::clamp<std::uint32_t>(*args.depth, 1, 64) : 12;
        std::uint32_t most =
            args.max_elements ? std::clamp<std::uint32_t>(*args.max_elements, 1, 3000) : 400;
        auto tree = NORVO_TRY(backend_->tree(args.window, depth, most));
        // Has to come before the text is moved into the result, since the ids are read from it.
        auto snapshot = register_tree(tree.text);
        return tc::UiSnapshotOut{snapshot, tree.window, std::move(tree.text), tree.elements,
                                 std::move(tree.truncated)};
    }();
    json::object a;
    a["window"] = args.window ? json::value(*args.window) : json::value(nullptr);
    a["depth"] = args.depth ? json::value(*args.depth) : json::value(nullptr);
    a["max_elements"] = args.max_elements ? json::value(*args.max_elements) : json::value(nullptr);
    return audited(id, "ui_snapshot", std::move(a), std::move(result));
}

// Running out of time is an answer, not an error: the result then holds false and the time spent.
// Failing to read the tree or the windows in the polling loop does end the wait with an error.
Outcome<tc::UiWaitOut> Computer::ui_wait(tc::UiWait const& args) {
    auto id = new_id();
    auto result = [&]() -> Outcome<tc::UiWaitOut> {
        auto probe = NORVO_TRY(probe_for_screen());
        std::chrono::milliseconds const timeout{
            args.timeout_ms ? std::min<std::uint64_t>(*args.timeout_ms, 30'000) : 5'000};
        auto const start = clock_.now();
        if (args.until == tc::WaitFor::screen_stable) {
            std::optional<std::uint32_t> display = state_.lock()->coords.last;
            if (!display) {
                display = primary_or_first(probe.displays);
            }
            if (!display) {
                return std::unexpected(
                    refuse(ErrorCode::display_gone, "this machine reports no display"));
            }
            auto before = settle::look(*backend_, *display);
            // Poll and quiet come from the settings used after inputs, while the first value is
            // zero and the last is the caller's own timeout.
            SettleTiming timing{0ms, settings_.settle.poll, settings_.settle.quiet, timeout};
            auto [ms, settled] =
                settle::wait(*backend_, clock_, *display, timing, std::move(before), start);
            (void)ms;
            return tc::UiWaitOut{settled, settle::whole_ms(clock_.now() - start)};
        }
        // An empty needle would be found at position 0 of whatever text is searched, so the
        // condition would say nothing about the screen.
        if (!args.value || args.value->empty()) {
            return std::unexpected(bad_args("this condition needs a `value`"));
        }
        auto const needle = lower(*args.value);
        bool const tree_condition = args.until != tc::WaitFor::window_appears;
        if (tree_condition && probe.permissions.accessibility == "denied") {
            return std::unexpected(missing("accessibility"));
        }
        // The other tree conditions wait for the text to be absent, so for them a miss is what
        // ends the wait.
        bool const wants_hit = args.until == tc::WaitFor::element_appears ||
                               args.until == tc::WaitFor::text_appears ||
                               args.until == tc::WaitFor::window_appears;
        // Looks at least once, even with a timeout of 0, and tests for success before the
        // deadline, so a change seen on the last look still counts.
        for (;;) {
            bool hit = false;
            if (tree_condition) {
                auto tree = NORVO_TRY(backend_->tree(std::nullopt, 12, 400));
                // Each poll makes the ids on the screen at that moment the accepted ones.
                register_tree(tree.text);
                hit = lower(tree.text).find(needle) != std::string::npos;
            } else {
                auto windows = NORVO_TRY(backend_->windows());
                for (auto const& w : windows) {
                    hit = hit || (w.on_screen && lower(w.app).find(needle) != std::string::npos);
                }
            }
            auto const elapsed = clock_.now() - start;
            if (hit == wants_hit) {
                return tc::UiWaitOut{true, settle::whole_ms(elapsed)};
            }
            if (elapsed >= timeout) {
                return tc::UiWaitOut{false, settle::whole_ms(elapsed)};
            }
            // Does not sleep past the deadline: with a 500 ms timeout and instant reads, the looks
            // fall at 0, 200, 400 and 500 ms.
            clock_.sleep(std::min<steady::duration>(200ms, timeout - elapsed));
        }
    }();
    json::object a;
    a["until"] = Payload<tc::WaitFor>::spelling(args.until);
    a["value"] = args.value ? json::value(*args.value) : json::value(nullptr);
    a["timeout_ms"] = args.timeout_ms ? json::value(*args.timeout_ms) : json::value(nullptr);
    return audited(id, "ui_wait", std::move(a), std::move(result));
}

// Input.

struct Computer::InputPlan {
    // The plan holds what differs between input tools; input_frame calls validate, receive and
    // dispatch in that order. These callables capture their caller's locals by reference, so a
    // plan must not outlive the method that filled it. The tool name also tells redact which
    // argument to hide.
    std::string tool;
    json::value args;
    tc::Observe observe = tc::Observe::none;
    // Cleared by app_open, whose receiving app is named in the request and not found from the
    // windows.
    bool reads_windows = true;
    // Accepts by default. receive and dispatch have no default and must be set, since calling an
    // empty std::function throws.
    std::function<Outcome<void>()> validate = [] { return Outcome<void>{}; };
    // After the window list: aims or checks the receiving app; returns the aimed display.
    std::function<Outcome<std::optional<std::uint32_t>>(Probe const&,
                                                        std::vector<tc::WindowInfo> const&)>
        receive;
    // Runs under input_lock_ with the lease taken; on an error or exception input_frame releases
    // whatever is still down.
    std::function<Outcome<void>()> dispatch;
};

// Chooses the display to watch for settling. Key, text, element and app actions aim at none, so
// they rely on the last captured display, then the primary or first one.
std::optional<std::uint32_t> Computer::watched_display(std::optional<std::uint32_t> aimed,
                                                       Probe const& probe) {
    if (aimed) {
        return aimed;
    }
    if (auto last = state_.lock()->coords.last) {
        return last;
    }
    return primary_or_first(probe.displays);
}

// The sequence shared by the input tools. The checks come before the lease, so a request refused
// by one of them sends no input and uses none of the quota.
Outcome<tc::InputOut> Computer::input_frame(InputPlan& plan) {
    auto id = new_id();
    auto result = [&]() -> Outcome<tc::InputOut> {
        auto probe = NORVO_TRY(control_gate());
        NORVO_TRY(plan.validate());
        std::vector<tc::WindowInfo> windows;
        if (plan.reads_windows) {
            // A failed window list is tolerated: the list stays empty, and the app check goes on
            // with the frontmost app or without a title.
            auto w = backend_->windows();
            if (w) {
                windows = std::move(*w);
            }
        }
        auto aimed = NORVO_TRY(plan.receive(probe, windows));

        // Held until the result is ready, so a second input waits through this one's dispatch,
        // settling and observation and cannot disturb what they see.
        std::lock_guard input(input_lock_);
        LeaseGrant grant;
        {
            // Kept to this scope because the steps below call the backend and take the state lock
            // again themselves.
            auto state = state_.lock();
            grant = NORVO_TRY(
                state->lease.take(clock_.now(), settings_.lease, settings_.actions_per_minute));
        }
        // Buttons or keys left down since before the long idle time would change the meaning of
        // this input, so they are let go first.
        if (grant == LeaseGrant::lapsed) {
            backend_->release_all();
        }
        auto const watched = watched_display(aimed, probe);
        std::optional<std::string> before;
        if (watched) {
            // Has to be taken before dispatch: it is the state the settling wait starts from.
            before = settle::look(*backend_, *watched);
        }
        auto const t0 = clock_.now();
        Outcome<void> sent;
        try {
            sent = plan.dispatch();
        } catch (...) {
            // Nothing may stay pressed when a dispatch throws.
            backend_->release_all();
            throw;
        }
        // A dispatch can fail halfway, with a button or key still down. The quota entry taken
        // above stays used.
        if (!sent) {
            backend_->release_all();
            return std::unexpected(std::move(sent).error());
        }
        tc::InputOut out;
        out.dispatched = true;
        if (watched) {
            out.settled_ms =
                settle::wait(*backend_, clock_, *watched, settings_.settle, std::move(before), t0)
                    .first;
        }
        auto after = backend_->probe();
        // A failed second probe counts as no change. Going from no known app to a known one counts
        // as a change, because optionals also compare by presence.
        out.foreground_changed = after && after->frontmost_app != probe.frontmost_app;
        if (plan.observe == tc::Observe::ui) {
            // A failed observation only leaves the field unset; the input is still reported as
            // dispatched.
            if (auto text = observe_ui()) {
                out.observation = tc::Observation{std::move(*text), std::nullopt, std::nullopt};
            }
        } else if (plan.observe == tc::Observe::image && watched) {
            std::optional<Probe> second;
            if (after) {
                // The probe can be moved from because foreground_changed has already been computed
                // from it.
                second = std::move(*after);
            }
            if (auto image = observe_image(id, *watched, std::move(second))) {
                out.observation =
                    tc::Observation{std::nullopt, std::move(image->first), image->second};
            }
        }
        out.audit_id = id;
        return out;
    }();
    // Redacting here covers the tools that use this method: typed text and set values reach the
    // log as a length and a hash.
    return audited(id, plan.tool, audit::redact(plan.tool, std::move(plan.args)),
                   std::move(result));
}

Outcome<tc::InputOut> Computer::pointer_move(tc::PointerMove const& args, bool exec_allowed) {
    Aim aimed;
    InputPlan plan;
    plan.tool = "pointer_move";
    plan.args = with_nulls(payload(args), {"element", "x", "y", "display"});
    plan.observe = args.observe;
    plan.receive = [&](Probe const& p, auto const& w) -> Outcome<std::optional<std::uint32_t>> {
        // Stored for dispatch, so the point sent to the backend is the very one the app check was
        // made for.
        aimed = NORVO_TRY(aim(args.target, p, w, exec_allowed));
        return aimed.display;
    };
    plan.dispatch = [&] { return backend_->pointer_move(aimed.point); };
    return input_frame(plan);
}

Outcome<tc::InputOut> Computer::pointer_click(tc::PointerClick const& args, bool exec_allowed) {
    Aim aimed;
    InputPlan plan;
    plan.tool = "pointer_click";
    plan.args = with_nulls(payload(args), {"element", "x", "y", "display", "count", "hold_ms"});
    plan.observe = args.observe;
    plan.validate = [&]() -> Outcome<void> {
        // An absent count is fine and means 1 in dispatch.
        if (args.count && (*args.count < 1 || *args.count > 3)) {
            return std::unexpected(bad_args("`count` is 1, 2 or 3"));
        }
        if (args.hold_ms && *args.hold_ms > hold_max_ms) {
            return std::unexpected(bad_args(fmt::format("`hold_ms` is at most {}", hold_max_ms)));
        }
        return {};
    };
    plan.receive = [&](Probe const& p, auto const& w) -> Outcome<std::optional<std::uint32_t>> {
        aimed = NORVO_TRY(aim(args.target, p, w, exec_allowed));
        return aimed.display;
    };
    plan.dispatch = [&]() -> Outcome<void> {
        auto& b = *backend_;
        // If a modifier fails to go down, first holds that error, the click is skipped, and only
        // the modifiers already down are released.
        auto [pressed, first] = press_modifiers(b, args.modifiers);
        if (first) {
            first = [&]() -> Outcome<void> {
                NORVO_TRY(b.pointer_move(aimed.point));
                // A count of 2 sends two full pairs of down and up, each with its own hold. A
                // failed call leaves at once, perhaps with the button down, and input_frame then
                // releases it.
                for (std::uint8_t k = 0; k < args.count.value_or(1); ++k) {
                    NORVO_TRY(b.pointer_button(args.button, true, aimed.point));
                    if (args.hold_ms.value_or(0) > 0) {
                        clock_.sleep(std::chrono::milliseconds(*args.hold_ms));
                    }
                    NORVO_TRY(b.pointer_button(args.button, false, aimed.point));
                }
                return {};
            }();
        }
        // Runs after success and failure alike, and the click's own result is still what is
        // returned.
        release_modifiers(b, args.modifiers, pressed);
        return first;
    };
    return input_frame(plan);
}

Outcome<tc::InputOut> Computer::pointer_scroll(tc::PointerScroll const& args, bool exec_allowed) {
    Aim aimed;
    InputPlan plan;
    plan.tool = "pointer_scroll";
    plan.args = with_nulls(payload(args), {"element", "x", "y", "display"});
    plan.observe = args.observe;
    plan.validate = [&]() -> Outcome<void> {
        if (args.dx < -10 || args.dx > 10 || args.dy < -10 || args.dy > 10) {
            return std::unexpected(bad_args("`dx` and `dy` are -10..10 lines"));
        }
        // Such a scroll would spend quota and move nothing.
        if (args.dx == 0 && args.dy == 0) {
            return std::unexpected(bad_args("scroll by something: `dx` or `dy`"));
        }
        return {};
    };
    plan.receive = [&](Probe const& p, auto const& w) -> Outcome<std::optional<std::uint32_t>> {
        aimed = NORVO_TRY(aim(args.target, p, w, exec_allowed));
        return aimed.display;
    };
    plan.dispatch = [&]() -> Outcome<void> {
        NORVO_TRY(backend_->pointer_move(aimed.point));
        return backend_->scroll(aimed.point, args.dx, args.dy);
    };
    return input_frame(plan);
}

// Plans the whole path in receive, where each given point is aimed and its app checked, so a bad
// point is refused before the button goes down.
Outcome<tc::InputOut> Computer::pointer_drag(tc::PointerDrag const& args, bool exec_allowed) {
    std::vector<ScreenPoint> points;
    std::vector<ScreenPoint> moves;
    steady::duration step{};
    InputPlan plan;
    plan.tool = "pointer_drag";
    plan.args = with_nulls(payload(args), {"from_element", "to_element", "display", "duration_ms"});
    plan.observe = args.observe;
    plan.receive = [&](Probe const& p, auto const& w) -> Outcome<std::optional<std::uint32_t>> {
        bool const elements = args.from_element || args.to_element;
        if (!args.path.empty() && elements) {
            return std::unexpected(bad_args("give a `path` or two elements, not both"));
        }
        if (args.path.size() == 1) {
            return std::unexpected(bad_args("a `path` needs at least two points"));
        }
        if (args.path.empty() && (!args.from_element || !args.to_element)) {
            return std::unexpected(bad_args(
                "give a `path` of two or more points, or `from_element` and `to_element`"));
        }
        std::vector<tc::Target> targets;
        if (!args.path.empty()) {
            for (auto const& pt : args.path) {
                targets.push_back(tc::Target{std::nullopt, pt.x, pt.y, args.display});
            }
        } else {
            targets.push_back(
                tc::Target{args.from_element, std::nullopt, std::nullopt, args.display});
            targets.push_back(
                tc::Target{args.to_element, std::nullopt, std::nullopt, args.display});
        }
        std::optional<std::uint32_t> display;
        // Each point passes its own app check, so a drag from an allowed app into a refused one is
        // stopped too. The display watched afterwards is the first point's.
        for (auto const& t : targets) {
            auto a = NORVO_TRY(aim(t, p, w, exec_allowed));
            points.push_back(a.point);
            if (!display) {
                display = a.display;
            }
        }
        // Time for the whole drag, not for each segment: 400 ms by default, at most 10 s.
        auto const duration = std::chrono::milliseconds(
            args.duration_ms ? std::min<std::uint64_t>(*args.duration_ms, 10'000) : 400);
        for (std::size_t i = 1; i < points.size(); ++i) {
            auto a = points[i - 1], b = points[i];
            double d = std::hypot(b.x - a.x, b.y - a.y);
            // One move per 25 points of distance, from 1 to 10 per segment: 100 points give 4
            // moves of 25, and 1000 points give 10 moves of 100. The lower bound also covers two
            // equal points, where n would otherwise be 0 and divide by zero.
            auto n = static_cast<int>(std::clamp(std::ceil(d / 25.0), 1.0, 10.0));
            for (int k = 1; k <= n; ++k) {
                // Starts at k = 1 because the pointer is already at a; k = n lands on b.
                moves.push_back({a.x + (b.x - a.x) * k / n, a.y + (b.y - a.y) * k / n});
            }
        }
        // An even share per move: 400 ms over 4 moves is 100 ms each. Nanoseconds keep the
        // remainder lost in the division tiny.
        step = std::chrono::duration_cast<std::chrono::nanoseconds>(duration) /
               std::max<std::size_t>(moves.size(), 1);
        return display;
    };
    plan.dispatch = [&]() -> Outcome<void> {
        auto& b = *backend_;
        auto [pressed, first] = press_modifiers(b, args.modifiers);
        if (first) {
            first = [&]() -> Outcome<void> {
                NORVO_TRY(b.pointer_move(points.front()));
                NORVO_TRY(b.pointer_button(args.button, true, points.front()));
                // The last point a move succeeded for, so that after a failure the button goes up
                // where the pointer was last known to be.
                ScreenPoint reached = points.front();
                Outcome<void> moved;
                for (auto const& m : moves) {
                    clock_.sleep(step);
                    moved = b.pointer_move(m);
                    // Leaves the loop and not the lambda, so the button still goes up below before
                    // the error is returned.
                    if (!moved) {
                        break;
                    }
                    reached = m;
                }
                auto up = b.pointer_button(args.button, false, reached);
                // The failed move takes precedence over whatever the button release returned.
                if (!moved) {
                    return moved;
                }
                return up;
            }();
        }
        release_modifiers(b, args.modifiers, pressed);
        return first;
    };
    return input_frame(plan);
}

Outcome<tc::InputOut> Computer::key_press(tc::KeyPress const& args, bool exec_allowed) {
    InputPlan plan;
    plan.tool = "key_press";
    plan.args = with_nulls(payload(args), {"repeat", "hold_ms"});
    plan.observe = args.observe;
    plan.validate = [&]() -> Outcome<void> {
        if (args.key.empty()) {
            return std::unexpected(bad_args("`key` is empty"));
        }
        // A lone "+" is one character and stays a valid key, while "ctrl+s" has several and
        // contains a plus.
        if (scalar_count(args.key) >= 2 && args.key.find('+') != std::string::npos) {
            return std::unexpected(
                bad_args("one key in `key`; modifiers go in `modifiers`, never as \"ctrl+s\""));
        }
        if (args.repeat && (*args.repeat == 0 || *args.repeat > 100)) {
            return std::unexpected(bad_args("`repeat` is 1..100"));
        }
        if (args.hold_ms && *args.hold_ms > hold_max_ms) {
            return std::unexpected(bad_args(fmt::format("`hold_ms` is at most {}", hold_max_ms)));
        }
        return {};
    };
    plan.receive = [&](Probe const& p, auto const& w) -> Outcome<std::optional<std::uint32_t>> {
        // No target is named for a key, so the frontmost app is the one checked. The empty return
        // value leaves the choice of display to watched_display.
        auto [app, title] = frontmost(p, w);
        NORVO_TRY(require_app(app, title, exec_allowed));
        return std::optional<std::uint32_t>{};
    };
    plan.dispatch = [&]() -> Outcome<void> {
        // Each repeat is a full press and release with its own hold. The modifiers travel with
        // both calls and are not pressed separately as they are for clicks.
        for (std::uint32_t k = 0; k < args.repeat.value_or(1); ++k) {
            NORVO_TRY(backend_->key(args.key, args.modifiers, true));
            if (args.hold_ms.value_or(0) > 0) {
                clock_.sleep(std::chrono::milliseconds(*args.hold_ms));
            }
            NORVO_TRY(backend_->key(args.key, args.modifiers, false));
        }
        return {};
    };
    return input_frame(plan);
}

Outcome<tc::InputOut> Computer::text_type(tc::TextType const& args, bool exec_allowed) {
    // A copy, because receive replaces auto_ with a concrete method; the logged arguments keep
    // what was asked for.
    tc::TypeMethod method = args.method;
    InputPlan plan;
    plan.tool = "text_type";
    plan.args = payload(args);
    plan.observe = args.observe;
    plan.validate = [&]() -> Outcome<void> {
        // Counted in characters, not bytes, so 10000 letters of two bytes each still pass.
        if (scalar_count(args.text) > 10'000) {
            return std::unexpected(bad_args("`text` is at most 10000 characters"));
        }
        // Empty text is accepted with submit, which then presses Enter alone.
        if (args.text.empty() && !args.submit) {
            return std::unexpected(bad_args("`text` is empty"));
        }
        return {};
    };
    plan.receive = [&](Probe const& p, auto const& w) -> Outcome<std::optional<std::uint32_t>> {
        auto [app, title] = frontmost(p, w);
        NORVO_TRY(require_app(app, title, exec_allowed));
        if (method == tc::TypeMethod::auto_) {
            // Pure ASCII is sent as keys, and so is other text on the x11 backend; elsewhere text
            // with a character beyond ASCII is pasted.
            bool ascii = std::all_of(args.text.begin(), args.text.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 128; });
            method =
                ascii || backend_->name() == "x11" ? tc::TypeMethod::keys : tc::TypeMethod::paste;
        }
        return std::optional<std::uint32_t>{};
    };
    plan.dispatch = [&]() -> Outcome<void> {
        if (!args.text.empty()) {
            NORVO_TRY(backend_->type_text(args.text, method));
        }
        // Reached only when the text went in, so a failed or partial entry is not submitted.
        if (args.submit) {
            NORVO_TRY(backend_->key("Enter", {}, true));
            NORVO_TRY(backend_->key("Enter", {}, false));
        }
        return {};
    };
    return input_frame(plan);
}

Outcome<tc::InputOut> Computer::ui_act(tc::UiAct const& args, bool exec_allowed) {
    InputPlan plan;
    plan.tool = "ui_act";
    plan.args = with_nulls(payload(args), {"value"});
    plan.observe = args.observe;
    plan.validate = [&]() -> Outcome<void> {
        if (args.action == tc::UiAction::set_value && !args.value) {
            return std::unexpected(bad_args("`set_value` needs a `value`"));
        }
        // The id has to be in the latest outline before receive asks the backend which app owns
        // it.
        return check_element(args.element);
    };
    plan.receive = [&](Probe const&, auto const& w) -> Outcome<std::optional<std::uint32_t>> {
        // The app that owns the element is judged, not the frontmost one, since the element need
        // not belong to the app in front.
        auto app = NORVO_TRY(backend_->app_of(std::nullopt, args.element));
        std::optional<std::string> title;
        if (app) {
            title = focus_title(w, *app);
        }
        NORVO_TRY(require_app(app, title, exec_allowed));
        return std::optional<std::uint32_t>{};
    };
    plan.dispatch = [&] { return backend_->ui_act(args.element, args.action, args.value); };
    return input_frame(plan);
}

Outcome<tc::InputOut> Computer::app_open(tc::AppOpen const& args, bool exec_allowed) {
    InputPlan plan;
    plan.tool = "app_open";
    plan.args = with_nulls(payload(args), {"app", "path"});
    plan.observe = args.observe;
    plan.reads_windows = false;
    plan.validate = [&]() -> Outcome<void> {
        if (!args.app || args.app->empty()) {
            return std::unexpected(
                bad_args("name the `app` to open (a path alone would pick an app unseen)"));
        }
        // The launcher would be handed a shorter name than the one checked.
        if (args.app->find('\0') != std::string::npos) {
            return std::unexpected(bad_args("`app` cannot hold a NUL character"));
        }
        if (args.path && args.path->find('\0') != std::string::npos) {
            return std::unexpected(bad_args("`path` cannot hold a NUL character"));
        }
        return {};
    };
    plan.receive = [&](Probe const&, auto const&) -> Outcome<std::optional<std::uint32_t>> {
        // No window list was read, so the policy judges the name without a title. It is the same
        // string that dispatch passes to open.
        NORVO_TRY(require_app(args.app, std::nullopt, exec_allowed));
        return std::optional<std::uint32_t>{};
    };
    plan.dispatch = [&] {
        return backend_->open(backend::OpenRequest{args.app, args.path, args.background});
    };
    return input_frame(plan);
}

// Gives up control and lets go of held input. It runs no gate, so it also works while control is
// paused or the screen is locked, and it uses no quota.
tc::ControlReleaseOut Computer::control_release() {
    auto id = new_id();
    bool released = false;
    {
        auto state = state_.lock();
        auto now = clock_.now();
        if (auto last = state->lease.last) {
            auto since = *last <= now ? now - *last : steady::duration{0};
            // Tells whether control was still held, by the same inclusive limit as Lease::info.
            // The backend is asked to release either way.
            released = since <= settings_.lease;
        }
        // The next input then starts with a fresh lease.
        state->lease.last.reset();
    }
    backend_->release_all();
    if (audit_) {
        audit_->record(id, "control_release", json::object{}, "ok", std::nullopt);
    }
    return tc::ControlReleaseOut{released};
}

}  // namespace norvo_computer
