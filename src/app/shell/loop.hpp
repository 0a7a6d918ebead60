#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "app/host/bridge.hpp"
#include "app/host/ev.hpp"
#include "app/host/host.hpp"
#include "app/host/stage_msg.hpp"
#include "app/shell/app_socket.hpp"
#include "app/shell/headline.hpp"
#include "app/shell/health.hpp"
#include "local-api/answer/machine.hpp"

/// The window's event loop: what it does with each app event, on the window, the web view,
/// the tray and the stage it reaches through small interfaces. The toolkit side (GTK) only
/// implements the interfaces and feeds the loop; every decision lives here.
namespace norvo_app::shell::loop {

using Status = std::optional<norvo_local_api::answer::machine::StatusGet>;

/// A size or a position, in the unit its name says.
struct Size {
    double width = 0;
    double height = 0;
    bool operator==(Size const&) const = default;
};

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(Point const&) const = default;
};

/// The screen a window is on: its left edge in points, its physical width and its own scale.
struct Screen {
    double origin_x = 0;
    std::int64_t physical_width = 0;
    std::optional<double> scale{};
};

/// The main window, on the main thread only.
class Window {
public:
    virtual ~Window() = default;
    /// Makes the window visible and gives it focus.
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual bool minimised() = 0;
    virtual void restore() = 0;
    virtual double scale() = 0;
    /// The inner size in physical pixels.
    virtual Size physical_size() = 0;
    /// The inner size in logical points.
    virtual void set_content_size(double width, double height) = 0;
    virtual std::optional<Screen> screen() = 0;
    /// The outer position in physical pixels.
    virtual std::optional<Point> outer_position() = 0;
    virtual void move_to(Point at) = 0;
    /// Starts moving the window with the pointer; false when the toolkit refused.
    virtual bool begin_drag() = 0;
};

/// The main web view, on the main thread only. Failures are silent.
class View {
public:
    virtual ~View() = default;
    virtual void run_script(std::string const& script) = 0;
    virtual void navigate(std::string const& address) = 0;
};

/// The account item's offer: the label and the address it opens.
struct Billing {
    std::string label;
    std::string url;
    bool operator==(Billing const&) const = default;
};

/// What the tray shows beyond the headline and the version line.
struct TrayView {
    std::vector<std::string> agents;
    std::optional<Billing> billing{};
    bool paused = false;
    bool signed_out = false;
    bool operator==(TrayView const&) const = default;
};

/// The menu-bar item and its menu, owned by the loop on the main thread. Each click of a menu
/// item posts `ev::Menu` with the item's identifier through the proxy the tray was built with.
class Tray {
public:
    virtual ~Tray() = default;
    /// Redraws the icon for `light` when the light or the menu bar's darkness changed.
    virtual void show(Light light) = 0;
    /// Rebuilds the agents submenu when the list changed.
    virtual void set_agents(std::vector<std::string> const& names) = 0;
    /// Brings the whole tray up to date.
    virtual void apply(Light light, std::string const& headline, std::string const& version_line,
                       TrayView const& view) = 0;
    /// The billing address the menu offers now.
    virtual std::optional<std::string> billing_address() const = 0;
    /// Puts the "stage_stop" item at the top of the menu (true) or takes it out (false); false
    /// when the menu refused the change.
    virtual bool set_stage_item(bool shown) = 0;
};

using TrayPtr = std::unique_ptr<Tray>;

/// Builds the tray when the loop starts: the menu of the loop's items in order (with
/// `version_line` as its version item), the icon for the grey light and the tooltip "norvo".
/// The error's text follows "norvo-app: tray: ".
using TrayFactory = std::function<std::expected<TrayPtr, std::string>(
    std::shared_ptr<norvo_app_host::Proxy> proxy, std::string const& version_line)>;

/// A tray icon click as the platform reports it.
struct TrayClick {
    enum class Button { left, right, middle, other };
    Button button = Button::left;
    bool released = true;
    bool double_click = false;
};

/// Only a released left button shows the window; every other click does nothing.
bool shows_window(TrayClick const& click);

/// The words of a status, shared by the tray, the page and the status command.
class Words {
public:
    virtual ~Words() = default;
    virtual Headline headline(Status const& status) = 0;
    virtual std::string version_line(Status const& status) = 0;
    virtual std::optional<Billing> billing(Status const& status) = 0;
};

enum class StageEnd { closed, paused, timeout };

/// The on-screen stage as far as the loop drives it.
class Stage {
public:
    virtual ~Stage() = default;
    virtual bool open() const = 0;
    /// No effect when no stage is open.
    virtual void end(StageEnd how) = 0;
    virtual void set_machine(std::optional<std::string> name) = 0;
    /// The app socket's rehearsal request.
    virtual void rehearse() = 0;
    /// The instant the loop must wake the stage next; nothing while closed.
    virtual std::optional<std::chrono::steady_clock::time_point> deadline() const = 0;
    /// The stage's timed step.
    virtual void wake(std::chrono::steady_clock::time_point now) = 0;
    /// A message posted to the stage by its windows, keys, watchers or the prompt listener.
    virtual void handle(norvo_app_host::StageMsg msg) = 0;
};

/// The stage of a build without stage windows: never open.
class ClosedStage final : public Stage {
public:
    bool open() const override { return false; }

    void end(StageEnd) override {}

    void set_machine(std::optional<std::string>) override {}

    void rehearse() override {}

    std::optional<std::chrono::steady_clock::time_point> deadline() const override {
        return std::nullopt;
    }

    void wake(std::chrono::steady_clock::time_point) override {}

    void handle(norvo_app_host::StageMsg) override {}
};

/// The agent dock's sessions as the loop signals them.
class Sessions {
public:
    virtual ~Sessions() = default;
    /// Freezes (true) or continues (false) every session, once per change, with its note.
    virtual void set_paused(bool paused) = 0;
    /// Hang-up, then continue, to every session.
    virtual void hang_up_all() = 0;
    /// Output of session `id` the page has been given, handed back.
    virtual void returned(std::uint32_t id, std::size_t bytes) = 0;
    /// How many sessions run now.
    virtual std::size_t running() = 0;
};

/// The helper host as the loop ends it.
class Helper {
public:
    virtual ~Helper() = default;
    virtual void shutdown() = 0;
};

/// The event watcher that forwards machine events to the page while the window is shown;
/// dropping it stops it.
class Watch {
public:
    virtual ~Watch() = default;
};

using StartWatch = std::function<std::unique_ptr<Watch>(norvo_app_host::bridge::Callback)>;

/// A health request from the app socket; the loop answers on `reply`.
struct HealthAsk {
    std::shared_ptr<std::promise<AppHealth>> reply;
};

/// The app socket's stage rehearsal.
struct Rehearse {};

/// A dock event's script; its output bytes go back to the dock once the page has it.
struct DockOutput {
    std::string script;
    std::uint32_t id = 0;
    std::size_t bytes = 0;
};

/// A message for the stage.
struct StageItem {
    norvo_app_host::StageMsg msg;
};

using Item = std::variant<norvo_app_host::Ev, HealthAsk, Rehearse, DockOutput, StageItem>;

/// The loop's channel: a locked queue that any thread may post to, and a wake of the main loop
/// when it goes from empty to full. After `close` every post is dropped.
class Queue final : public norvo_app_host::Proxy {
public:
    explicit Queue(std::function<void()> wake) : wake_(std::move(wake)) {}

    void post(norvo_app_host::Ev ev) override { push(Item{std::move(ev)}); }

    /// False when the loop has ended and the item was dropped.
    bool push(Item item);

    /// Everything posted so far, in order; the next post wakes the loop again.
    std::deque<Item> take();

    void close();

private:
    std::function<void()> wake_;
    std::mutex mutex_;
    std::deque<Item> items_;
    bool woken_ = false;
    bool closed_ = false;
};

/// The app socket's requests, posted into the loop's queue.
class QueueSink final : public AppSocketSink {
public:
    explicit QueueSink(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

    bool show() override;
    bool stage() override;
    bool quit() override;
    std::optional<AppHealth> health() override;

private:
    std::shared_ptr<Queue> queue_;
};

/// The new width of a window `current` points wide for a dock `dock_width` points wide on a
/// screen `screen_width` points wide; nothing when the window stays as it is.
std::optional<double> widened_width(double base, double dock_width, double screen_width);

/// The x the window must move to after a resize so that it keeps 24 points off both edges of
/// its screen; nothing when it stays.
std::optional<int> clamped_x(int x, double scale, double screen_origin_x,
                             std::optional<double> screen_scale, std::int64_t screen_width,
                             double width);

/// Sets the window's content size and keeps it within its screen's margins.
void resize_window(Window& window, double width, double height);

struct Parts {
    std::shared_ptr<Queue> queue;
    std::filesystem::path config;  // machine.json, control.sock and app.sock live here
    Window& window;
    View& view;
    Stage& stage;
    Words& words;
    std::shared_ptr<norvo_app_host::System> system;
    std::shared_ptr<Sessions> sessions;
    std::unique_ptr<Helper> helper;
    TrayFactory make_tray;
    StartWatch start_watch;
    /// The address of a page, for the account item.
    std::function<std::string(bool signin_needed)> account_address;
    bool show_now = true;
    bool show_when_ready = false;
    Build build;
    std::ostream& out;
    std::ostream& err;
};

/// The handler of every event of the loop. Main thread only.
class Loop {
public:
    explicit Loop(Parts parts);

    /// Loop start: the tray, "READY pid={}", the window when it shows at once.
    void start(int pid);
    /// Handles one posted item, then the after-event work.
    void handle(Item item);
    /// The window's close button.
    void close_requested();
    /// A wake-up at the stage's deadline.
    void wake(std::chrono::steady_clock::time_point now);
    /// Loop end: the stage, the tray, the dock, the helper and app.sock, then "EXIT".
    void shut_down();
    /// Loop end once the toolkit's display is gone: the same without the stage and the tray,
    /// whose windows lived on that display and must not be touched again.
    void shut_down_display_lost();

    /// An exit was asked for; the toolkit ends its loop and calls shut_down.
    bool exit_requested() const { return exit_requested_; }

    /// When the toolkit must wake the loop next.
    std::optional<std::chrono::steady_clock::time_point> deadline() const;

    bool window_visible() const { return window_visible_; }

    bool has_tray() const { return tray_ != nullptr; }

private:
    void on_event(norvo_app_host::Ev& ev);
    void on_menu(std::string const& id);
    void on_status(Status const& status);
    void on_dock_resize(bool restore, double width);
    void show_window();
    void after_event();
    void report(std::expected<void, std::string> const& done);
    void end(bool toolkit);

    Parts p_;
    TrayPtr tray_;
    std::unique_ptr<Watch> watch_;
    std::optional<double> saved_width_;
    bool window_visible_ = false;
    bool machine_paused_ = false;
    bool stage_item_shown_ = false;
    bool exit_requested_ = false;
    bool shut_down_ = false;
    bool ended_ = false;
};

}  // namespace norvo_app::shell::loop
