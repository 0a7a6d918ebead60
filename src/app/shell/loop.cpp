/*
 * Decides what the app does with each event: items pushed into a locked queue are handed one by
 * one to the loop, which acts on the window, page, tray, stage and sessions. Status events carry
 * most of the state: they set the pause flag that the menu reads later, freeze or continue the
 * sessions and refresh the tray. An exit is only marked while handling an event; the toolkit sees
 * the mark and then calls the shutdown, which closes the queue before it takes anything down.
 */
#include "app/shell/loop.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <system_error>

#include <boost/json/serialize.hpp>

#include "app/host/intake.hpp"
#include "local-api/events.hpp"
#include "machine/config/machine_config.hpp"

namespace norvo_app::shell::loop {

namespace {

namespace host = norvo_app_host;
namespace json = boost::json;

constexpr double min_dock_window = 1216;
constexpr double screen_gap = 48;
constexpr double default_base = 640;
constexpr double min_dock = 360;
constexpr double dock_gap = 8;
constexpr double edge_margin = 24;

// Converting an out-of-range floating value to an integer is undefined, so the value is clamped
// first. NaN would pass through the clamp and is therefore caught before it.
std::int32_t saturate(long double v) {
    constexpr long double lo = std::numeric_limits<std::int32_t>::min();
    constexpr long double hi = std::numeric_limits<std::int32_t>::max();
    if (std::isnan(v)) {
        return 0;
    }
    return static_cast<std::int32_t>(std::clamp(v, lo, hi));
}

// Rounded half away from zero, saturating at the 32-bit limits.
std::int32_t round32(double v) { return saturate(std::round(static_cast<long double>(v))); }

std::int32_t add32(std::int64_t a, std::int64_t b) {
    return saturate(static_cast<long double>(a + b));
}

bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

bool web_address(std::string_view address) {
    return address.starts_with("https://") || address.starts_with("http://");
}

}  // namespace

bool shows_window(TrayClick const& click) {
    return click.button == TrayClick::Button::left && click.released && !click.double_click;
}

// Only the first push after a take wakes the loop; later ones ride on that wake.
bool Queue::push(Item item) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        items_.push_back(std::move(item));
        wake = !std::exchange(woken_, true);
    }
    if (wake) {
        // Called after the lock is released, so a wake function that takes from the queue at once
        // does not deadlock.
        wake_();
    }
    return true;
}

std::deque<Item> Queue::take() {
    std::lock_guard lock(mutex_);
    // Reset under the same lock that empties the queue: a push that comes later finds the flag
    // down and wakes the loop again, so no item is left waiting.
    woken_ = false;
    return std::exchange(items_, {});
}

void Queue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Dropping a queued health request destroys its promise, which releases the thread waiting for
    // the answer at once instead of after its timeout.
    items_.clear();
}

bool QueueSink::show() { return queue_->push(host::Ev{host::ev::Show{}}); }

bool QueueSink::stage() { return queue_->push(Rehearse{}); }

bool QueueSink::quit() { return queue_->push(host::Ev{host::ev::Quit{}}); }

// Blocks the calling thread until the loop answers, so it must not run on the loop's own thread:
// the request would sit in the queue until the wait ran out.
std::optional<AppHealth> QueueSink::health() {
    auto reply = std::make_shared<std::promise<AppHealth>>();
    auto answer = reply->get_future();
    // The move leaves the queued item as the promise's only owner, so dropping the item breaks the
    // promise.
    if (!queue_->push(HealthAsk{std::move(reply)})) {
        return std::nullopt;
    }
    if (answer.wait_for(std::chrono::seconds{2}) != std::future_status::ready) {
        return std::nullopt;
    }
    try {
        return answer.get();
    } catch (std::future_error const&) {
        return std::nullopt;  // the loop ended with the request unanswered
    }
}

// With base 900, dock 300 and screen 1440, the dock is raised to 360 and the result is 900 + 360 +
// 8 = 1268, under the limit of 1392. A base of 800 would give 1168 and is raised to 1216. A screen
// of 1260 leaves only 1212, less than the smallest docked window, so nothing changes.
std::optional<double> widened_width(double base, double dock_width, double screen_width) {
    if (!positive_finite(screen_width)) {
        return std::nullopt;
    }
    double limit = screen_width - screen_gap;
    if (min_dock_window > limit) {
        return std::nullopt;
    }
    double b = positive_finite(base) ? base : default_base;
    double dock = positive_finite(dock_width) ? std::max(dock_width, min_dock) : min_dock;
    return std::max(std::min(b + dock + dock_gap, limit), min_dock_window);
}

// Works in physical pixels. At scale 2 on a 2880 pixel screen starting at 0, a window 1216 points
// wide has margin 48 and width 2432, so x may lie between 48 and 2880 - 48 - 2432 = 400: 600
// becomes 400, while 100 gives nothing.
std::optional<int> clamped_x(int x, double scale, double screen_origin_x,
                             std::optional<double> screen_scale, std::int64_t screen_width,
                             double width) {
    std::int64_t m = round32(edge_margin * scale);
    std::int64_t left = round32(screen_origin_x * screen_scale.value_or(1.0));
    std::int64_t w_screen =
        std::min<std::int64_t>(screen_width, std::numeric_limits<std::int32_t>::max());
    std::int64_t w = std::max<std::int64_t>(round32(width * scale), 1);
    std::int64_t lowest = add32(left, m);
    std::int64_t highest = add32(add32(add32(left, w_screen), -m), -w);
    // A window too wide for the screen keeps the left margin and overruns on the right. The clamp
    // below also requires bounds in this order.
    if (highest < lowest) {
        highest = lowest;
    }
    std::int64_t nx = std::clamp<std::int64_t>(x, lowest, highest);
    if (nx == x) {
        return std::nullopt;
    }
    return static_cast<int>(nx);
}

void resize_window(Window& window, double width, double height) {
    // The size is set even when the screen or the position is unknown; only the move is skipped
    // then.
    window.set_content_size(width, height);
    auto screen = window.screen();
    if (!screen) {
        return;
    }
    auto at = window.outer_position();
    if (!at) {
        return;
    }
    if (auto x = clamped_x(at->x, window.scale(), screen->origin_x, screen->scale,
                           screen->physical_width, width)) {
        window.move_to({*x, at->y});
    }
}

Loop::Loop(Parts parts) : p_(std::move(parts)) {}

void Loop::start(int pid) {
    auto made = p_.make_tray(p_.queue, p_.words.version_line(std::nullopt));
    if (made) {
        tray_ = std::move(*made);
        tray_->show(Light::grey);
        tray_->set_agents({});
    } else {
        // A missing tray is not fatal: the loop runs on, and later uses of the tray check for it.
        p_.err << fmt::format("norvo-app: tray: {}\n", made.error()) << std::flush;
    }
    p_.out << fmt::format("READY pid={}\n", pid) << std::flush;
    if (p_.show_now) {
        show_window();
    }
    after_event();
}

void Loop::handle(Item item) {
    // Late items are dropped, since shutdown may already have destroyed the tray and the helper.
    if (shut_down_) {
        return;
    }
    if (auto* ev = std::get_if<host::Ev>(&item)) {
        on_event(*ev);
    } else if (auto* ask = std::get_if<HealthAsk>(&item)) {
        AppHealth health{.schema = 1,
                         .build = p_.build,
                         .tray_created = tray_ != nullptr,
                         .helper_host_started = p_.helper != nullptr};
        try {
            ask->reply->set_value(std::move(health));
        } catch (std::future_error const&) {
            // Answered already: the asker sees the first record.
        }
    } else if (auto* out = std::get_if<DockOutput>(&item)) {
        p_.view.run_script(out->script);
        // The bytes are handed back only after the script has gone to the view, and a script
        // without output hands back nothing.
        if (out->bytes > 0) {
            p_.sessions->returned(out->id, out->bytes);
        }
    } else if (auto* staged = std::get_if<StageItem>(&item)) {
        p_.stage.handle(std::move(staged->msg));
    } else {
        p_.stage.rehearse();
    }
    after_event();
}

// An event kind without a branch here is ignored.
void Loop::on_event(host::Ev& ev) {
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, host::ev::Script>) {
                p_.view.run_script(e.text);
            } else if constexpr (std::is_same_v<E, host::ev::Menu>) {
                on_menu(e.id);
            } else if constexpr (std::is_same_v<E, host::ev::Status>) {
                on_status(e.status);
            } else if constexpr (std::is_same_v<E, host::ev::Show>) {
                show_window();
            } else if constexpr (std::is_same_v<E, host::ev::Quit>) {
                exit_requested_ = true;
            } else if constexpr (std::is_same_v<E, host::ev::Drag>) {
                p_.window.begin_drag();
            } else if constexpr (std::is_same_v<E, host::ev::DockResize>) {
                on_dock_resize(e.restore, e.dock_width);
            }
        },
        ev);
}

void Loop::report(std::expected<void, std::string> const& done) {
    if (!done) {
        p_.err << fmt::format("norvo-app: {}\n", done.error()) << std::flush;
    }
}

void Loop::on_menu(std::string const& id) {
    if (id == "open") {
        show_window();
    } else if (id == "pause") {
        // This item never lifts a pause: while paused it only brings up the window. The flag is
        // not set here either, but follows from the next status.
        if (machine_paused_) {
            show_window();
            return;
        }
        p_.stage.end(StageEnd::paused);
        auto paused = p_.system->control().call("control.pause", json::object{});
        if (!paused) {
            p_.err << fmt::format("norvo-app: pause: {}\n",
                                  std::move(paused).error().to_ipc_error().message)
                   << std::flush;
        }
    } else if (id == "copy_mcp") {
        report(p_.system->copy_mcp());
    } else if (id.starts_with("agent:")) {
        // Drops the six characters of "agent:", so "agent:x" asks for the setup of "x".
        auto copied = p_.system->copy_setup({.agent = id.substr(6)});
        if (!copied) {
            report(std::unexpected(copied.error().message));
        }
    } else if (id == "page") {
        report(p_.system->open_page(norvo_local_api::PageAt::home));
    } else if (id == "log") {
        (void)p_.system->reveal(norvo_local_api::Reveal::log);
    } else if (id == "account") {
        p_.view.navigate(p_.account_address(p_.system->signin_needed()));
        show_window();
    } else if (id == "quit") {
        // Quitting ends the dock's agents: while one runs, the page asks the owner first.
        if (p_.sessions->running() > 0) {
            show_window();
            p_.view.run_script(host::ipc::event_script(R"({"event":"quit.asked"})"));
            return;
        }
        exit_requested_ = true;
    } else if (id == "billing") {
        // Only a web address reaches the browser: the address came from the machine's status.
        if (auto address = tray_ ? tray_->billing_address() : std::nullopt;
            address && web_address(*address)) {
            (void)p_.system->open(*address);
        }
    } else if (id == "stage_stop") {
        p_.stage.end(StageEnd::closed);
    }
}

void Loop::on_status(Status const& status) {
    if (status && p_.show_when_ready) {
        auto const& resolution = status->startup_resolution;
        // An invalid startup resolution leaves the flag set, so a later status can still show the
        // window. Once shown, the flag is cleared and further statuses do not raise it again.
        if (!(resolution && resolution->state == "invalid")) {
            p_.show_when_ready = false;
            show_window();
        }
    }
    bool signed_out = false;
    auto headline = p_.words.headline(status);
    // A readable configuration without a server overrides the status headline. When loading fails,
    // the headline from the status stands.
    if (auto loaded = norvo_machine::config::load_with_metadata(p_.config);
        loaded && !loaded->config.server) {
        headline = {Light::grey, "signed out"};
        signed_out = true;
    }
    auto version = p_.words.version_line(status);
    machine_paused_ = status && status->paused.value_or(false);
    // Without a status nothing is known of the pause, so frozen sessions stay frozen: only the
    // machine lifts a pause.
    if (status) {
        p_.sessions->set_paused(machine_paused_);
    }
    p_.stage.set_machine(status ? status->machine : std::nullopt);
    if (machine_paused_) {
        p_.stage.end(StageEnd::paused);
    }
    if (tray_) {
        tray_->apply(headline.light, headline.text, version,
                     TrayView{.agents = p_.system->agents_for_menu(),
                              .billing = p_.words.billing(status),
                              .paused = machine_paused_,
                              .signed_out = signed_out});
    }
}

void Loop::on_dock_resize(bool restore, double width) {
    double scale = p_.window.scale();
    auto size = p_.window.physical_size();
    double height = size.height / scale;
    if (restore) {
        if (saved_width_) {
            resize_window(p_.window, *std::exchange(saved_width_, std::nullopt), height);
        }
        return;
    }
    // Remembered only on the first widening, so repeated dock resizes start from the original
    // width and do not add up. A window of 1600 pixels at scale 2 is saved as 800 points.
    if (!saved_width_) {
        saved_width_ = size.width / scale;
    }
    auto screen = p_.window.screen();
    // With no known screen the width is 0, which makes the widening below return nothing.
    double screen_width = screen ? static_cast<double>(screen->physical_width) / scale : 0;
    if (auto widened = widened_width(*saved_width_, width, screen_width)) {
        resize_window(p_.window, *widened, height);
    }
}

void Loop::show_window() {
    if (p_.window.minimised()) {
        p_.window.restore();
    }
    p_.window.show();
    window_visible_ = true;
    // One watcher serves until the window is closed, however often it is shown. It holds the queue
    // weakly, so it does not keep it alive, and its events reach the page through the queue like
    // other items.
    if (!watch_) {
        std::weak_ptr<Queue> queue = p_.queue;
        watch_ = p_.start_watch([queue](json::value const& event) {
            if (auto q = queue.lock()) {
                q->post(host::ev::Script{
                    host::ipc::event_script(norvo_local_api::relay_event_json(event))});
            }
        });
    }
    p_.view.run_script(host::ipc::event_script(R"({"event":"window.shown"})"));
}

// Closing only hides the window and leaves the loop running. A width widened for the dock is put
// back first, so the window next appears at its old size.
void Loop::close_requested() {
    if (saved_width_) {
        double height = p_.window.physical_size().height / p_.window.scale();
        resize_window(p_.window, *std::exchange(saved_width_, std::nullopt), height);
    }
    p_.window.hide();
    window_visible_ = false;
    watch_.reset();
    after_event();
}

void Loop::wake(std::chrono::steady_clock::time_point now) {
    if (p_.stage.open()) {
        p_.stage.wake(now);
    }
    after_event();
}

std::optional<std::chrono::steady_clock::time_point> Loop::deadline() const {
    // After an exit request no more stage wake-ups are scheduled.
    if (exit_requested_ || !p_.stage.open()) {
        return std::nullopt;
    }
    return p_.stage.deadline();
}

void Loop::after_event() {
    if (tray_ && p_.stage.open() != stage_item_shown_) {
        // The flag flips only when the menu accepts the change, so a refused one is tried again
        // after the next event.
        if (tray_->set_stage_item(!stage_item_shown_)) {
            stage_item_shown_ = !stage_item_shown_;
        }
    }
}

void Loop::shut_down() { end(true); }

void Loop::shut_down_display_lost() { end(false); }

// Can be entered again while the stage or the tray is being taken down. The inner call then skips
// the first block and does the remaining work, and the outer call finds ended_ set and returns, so
// each part runs once.
void Loop::end(bool toolkit) {
    if (!std::exchange(shut_down_, true)) {
        // Closed before anything is torn down, so that no new item is accepted and waiting health
        // requests are released.
        p_.queue->close();
        // The stage's and the tray's windows live on the display; a lost one leaves them be.
        if (toolkit) {
            p_.stage.end(StageEnd::closed);
            tray_.reset();
        }
    }
    // The display may be lost while the stage or the tray are taken down: the rest still runs.
    if (std::exchange(ended_, true)) {
        return;
    }
    watch_.reset();
    p_.sessions->hang_up_all();
    // Moved out of the parts so that the helper is shut down and destroyed here, not when the loop
    // object goes.
    if (auto helper = std::move(p_.helper)) {
        helper->shutdown();
    }
    std::error_code ignored;
    // A failure to remove the socket file must not stop the shutdown, so the error is dropped and
    // EXIT is still written last.
    std::filesystem::remove(p_.config / "app.sock", ignored);
    p_.out << "EXIT\n" << std::flush;
}

}  // namespace norvo_app::shell::loop
