/*
 * Brings the app up step by step and then works its events through one loop on the GTK thread.
 * Start-up takes the GUI lock before it loads the saved state, then opens the display, starts
 * background threads and builds the window, page and stage the loop works with. Other threads push
 * items to the queue, whose wake adds an idle callback, and `Driver` hands them to the loop on the
 * GTK thread. After each batch `Driver` checks for exit and re-arms its one timer.
 */
#include "app/gtk/run.hpp"

#include <csignal>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <iostream>
#include <thread>
#include <unistd.h>

#include <boost/json/object.hpp>

#include "app/gtk/address.hpp"
#include "app/gtk/display_loss.hpp"
#include "app/gtk/seams.hpp"
#include "app/gtk/stage.hpp"
#include "app/gtk/web_view.hpp"
#include "app/gtk/window.hpp"
#include "app/host/app_system.hpp"
#include "app/host/dispatch.hpp"
#include "app/host/intake.hpp"
#include "app/host/runner.hpp"
#include "app/move/applications.hpp"
#include "app/move/old_tray.hpp"
#include "app/place/place.hpp"
#include "app/shell/app_socket.hpp"
#include "app/shell/loop.hpp"
#include "app/shell/ownership.hpp"
#include "app/shell/start_url.hpp"
#include "app/shell/status_words.hpp"
#include "app/shell/watch.hpp"
#include "app/shell/window_startup.hpp"
#include "app/tray/indicator.hpp"
#include "eye-macos/host.hpp"
#include "lifecycle/systemctl.hpp"
#include "local-api/events.hpp"
#include "product/product.hpp"

extern char** environ;

namespace norvo_app::shell {

namespace {

namespace fs = std::filesystem;
namespace host = norvo_app_host;
namespace eye = norvo_eye_macos::host;

void say(std::string const& line) { std::cerr << line << '\n' << std::flush; }

class HelperHost final : public loop::Helper {
public:
    explicit HelperHost(std::unique_ptr<eye::HelperHost> host) : host_(std::move(host)) {}

    void shutdown() override { host_->shutdown(); }

private:
    std::unique_ptr<eye::HelperHost> host_;
};

class Watching final : public loop::Watch {
public:
    explicit Watching(host::bridge::Watcher watcher) : watcher_(std::move(watcher)) {}

private:
    host::bridge::Watcher watcher_;
};

// The GLib side of the loop: the queue's wake is an idle callback on the main context, the
// stage's deadline a timeout, the end of the loop gtk_main_quit.
struct Driver {
    std::shared_ptr<loop::Queue> queue;
    // Null until `run` has built the loop. The callbacks use it unchecked, so it must be set
    // before the main context runs them; `end_here` does check it, to tell start-up from a running
    // app.
    loop::Loop* loop = nullptr;
    bool started = false;
    guint timer = 0;

    // Starts the loop once, whichever callback comes first: a thread may have queued a wake before
    // `run` adds its own idle callback, and no item may reach a loop that has not started.
    void start() {
        if (!std::exchange(started, true)) {
            loop->start(static_cast<int>(::getpid()));
        }
    }

    // Has to follow work on the loop, since that may request the exit or move the deadline. The
    // old timeout goes first, so at most one is pending and it matches the latest deadline.
    void settle() {
        if (timer != 0) {
            g_source_remove(timer);
            timer = 0;
        }
        if (loop->exit_requested()) {
            gtk_main_quit();
            return;
        }
        if (auto at = loop->deadline()) {
            // A deadline 20 ms past gives -20, which as a `guint` would be 4294967276 ms, about 49
            // days; the clamp makes it 0. Parts of a millisecond are cut off, so 1500.9 ms left
            // arms 1500 and may fire just early; `on_deadline` then settles again and arms
            // whatever deadline the loop still reports.
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                *at - std::chrono::steady_clock::now());
            timer = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(wait.count(), 0)),
                                  &Driver::on_deadline, this);
        }
    }

    // Once an item requests the exit, the rest of the batch is dropped unhandled. The source
    // removes itself because each wake of the queue adds a new one.
    static gboolean on_wake(gpointer self) {
        auto* d = static_cast<Driver*>(self);
        d->start();
        for (auto& item : d->queue->take()) {
            if (d->loop->exit_requested()) {
                break;
            }
            d->loop->handle(std::move(item));
        }
        d->settle();
        return G_SOURCE_REMOVE;
    }

    static gboolean on_deadline(gpointer self) {
        auto* d = static_cast<Driver*>(self);
        // GLib drops this source on return, so its id is cleared before `settle`, which would
        // otherwise try to remove it itself.
        d->timer = 0;
        d->loop->wake(std::chrono::steady_clock::now());
        d->settle();
        return G_SOURCE_REMOVE;
    }
};

std::vector<std::string> environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        out.emplace_back(*e);
    }
    return out;
}

// Takes SHELL only as an absolute path: `/usr/bin/fish` is kept, while `fish`, an empty value or
// no variable gives `/bin/sh`.
std::string login_shell() {
    char const* shell = std::getenv("SHELL");
    return shell && shell[0] == '/' ? std::string(shell) : std::string("/bin/sh");
}

}  // namespace

int run(Args args, Paths paths, norvo_platform::Facts const& facts,
        std::span<assets::Entry const> front) {
    auto const& exe = facts.exe;
    auto const& build = this_build();

    // A copy started from a download folder installs itself and opens the installed copy.
    if (!args.background && !args.isolated && facts.home && exe && exe->bundle &&
        move::into_applications(*exe->bundle, *facts.home, build.version, {}, ::getpid(),
                                std::cerr) == move::Moved::opened) {
        return 0;
    }

    // GUI ownership.
    auto own = own_record(static_cast<std::uint32_t>(::getpid()), paths.config, args.isolated,
                          exe ? std::optional(exe->path) : std::nullopt);
    auto ownership = take_ownership(paths.lock, own, args.background ? "ping" : "show");
    if (!ownership.lock) {
        return ownership.status;
    }
    // Held until the process ends.
    static std::optional<norvo_lifecycle::InstanceLock> gui_lock;
    gui_lock = std::move(ownership.lock);
    // Waits for the lock, so of two copies started together only the owner cleans up. An isolated
    // run skips this, the move above and the placing below.
    if (!args.isolated && facts.home) {
        move::old_tray::clean_up(move::old_tray::Places::of(*facts.home, paths.lock, paths.config),
                                 ::getuid(), {}, std::cerr);
    }

    // The machine program a bundle carries goes to ~/.local/bin/norvo; a plain program carries
    // none.
    std::optional<std::string> cli_note;
    bool replaced = false;
    if (!args.isolated && facts.home && exe && exe->bundle) {
        place::Native probe;
        auto placed = place::cli(*exe->bundle / "Contents/Helpers/norvo", *facts.home,
                                 build.version, build.kind == BuildKind::release, probe);
        // None of these outcomes stops the start: a failure is only logged, and only a replacement
        // leads to the restart of the machine service further down.
        if (!placed) {
            say(fmt::format("norvo-app: could not place the machine program: {}",
                            placed.error().message()));
        } else if (auto const* p = std::get_if<place::Placed>(&*placed)) {
            say(fmt::format("norvo-app: placed the machine program at {}", p->target.string()));
        } else if (auto const* r = std::get_if<place::Replaced>(&*placed)) {
            say(fmt::format("norvo-app: replaced {} in ~/.local/bin with this app's program",
                            r->version_line));
            replaced = true;
        } else if (auto const* k = std::get_if<place::Kept>(&*placed)) {
            cli_note = k->note();
            say(fmt::format("norvo-app: {}", *cli_note));
        }
    }

    // The zeroed flags leave SA_RESTART off, so a blocking call that one of these signals
    // interrupts may fail with EINTR instead of going on.
    struct sigaction action {};

    action.sa_handler = &eye::on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    auto saved = host::continuity::load(paths.config / "app-state.json");
    // Read out now because `saved` is moved into the tracker below, while the first page is chosen
    // much later.
    bool onboarded = saved.onboarded;

    // The seams and the one System every call worker shares; they live as long as the process.
    static host::ProcessRunner runner;
    static norvo_lifecycle::setup::SpawnRunner commands;
    static gtk::PolkitPresence presence;
    static gtk::X11Permissions prompt;
    static PageWords page_words(build);
    static StatusWords words(build);
    auto tracker = std::make_shared<host::continuity::Tracker>(
        paths.config / "app-state.json", std::move(saved), build.version, std::nullopt, std::cerr);
    auto system = std::make_shared<host::AppSystem>(
        host::AppPaths{.config_dir = paths.config,
                       .default_config_dir = !args.config_dir.has_value(),
                       .agents_dir = paths.agents,
                       .owner_dir = paths.owner,
                       .log = paths.log,
                       .home = facts.home,
                       .executable = exe ? std::optional(exe->path) : std::nullopt,
                       .version = build.version},
        host::AppSeams{presence, page_words, runner, commands, prompt, *norvo_product::PRODUCT},
        (paths.config / "control.sock").string(), tracker, args.no_ask);

    system->set_cli_note(cli_note);
    // Detached, so the window does not wait for the restart; `commands` goes by reference, which
    // works because it is static.
    if (replaced) {
        // The running service still runs the old program until it restarts.
        std::thread(watch::restart_machine, std::cref(commands), args.machine_label,
                    std::ref(std::cerr))
            .detach();
    }

    std::unique_ptr<loop::Helper> helper;
    if (args.no_helper) {
        system->set_helper("off (--no-helper)");
    } else {
        auto sock = paths.config / "helper.sock";
        auto started = eye::HelperHost::start(sock, eye::platform_backend());
        if (started) {
            system->set_helper(fmt::format("serving {}", sock.string()));
            helper = std::make_unique<HelperHost>(std::move(*started));
        } else {
            say(fmt::format("norvo-app: helper socket {}: {}", sock.string(),
                            started.error().message()));
            system->set_helper(fmt::format("not serving: {}", started.error().message()));
        }
    }
    // For failures once the helper may be serving, which is shut down before `run` returns; with
    // no helper this only logs and gives 1.
    auto fail = [&](std::string const& line) {
        say(line);
        if (helper) {
            helper->shutdown();
        }
        return 1;
    };

    // The event loop: GTK on this, the first thread, and the queue every other thread posts to.
    if (!gtk_init_check(nullptr, nullptr)) {
        return fail("norvo-app: window: cannot open the display");
    }
    static Driver driver;
    // `g_idle_add` may be called from any thread, so a push elsewhere only schedules work, and the
    // item is handled later on the GTK thread. The callback gets a bare pointer, which is why
    // `driver` is static.
    driver.queue = std::make_shared<loop::Queue>([] { g_idle_add(&Driver::on_wake, &driver); });
    auto queue = driver.queue;
    // A lost display ends the app through its quit path, as SIGTERM does, but without GTK: on
    // its thread the loop ends there and then, before GTK sees its dead connection again.
    auto end_here = [&helper, config = paths.config] {
        // Set only after `helper` has moved into the loop, so the branch below deals with a helper
        // that `run` still holds. The returned status goes to `::_exit`, which flushes no streams;
        // hence the flush here.
        if (driver.loop != nullptr) {
            driver.loop->shut_down_display_lost();
            std::cout.flush();
            return 0;
        }
        // Still starting: no loop to end yet.
        say("norvo-app: window: the display went away");
        if (helper) {
            helper->shutdown();
        }
        // The app socket may not exist yet, and removing a missing file is no error; other
        // failures change nothing, as the process is ending.
        std::error_code ignored;
        fs::remove(config / "app.sock", ignored);
        return 1;
    };
    // The loop is worked on the GTK thread, so another thread only posts a Quit. The weak
    // reference drops it if the queue is gone.
    auto tell_loop = [weak = std::weak_ptr<loop::Queue>(queue)] {
        if (auto q = weak.lock()) {
            q->push(host::Ev{host::ev::Quit{}});
        }
    };
    // Comes right after GTK opened the display and before the threads and the window, so that a
    // loss during the rest of the start is met too.
    gtk::on_display_loss(gtk::DisplayLoss{.on_gtk_thread = end_here, .elsewhere = tell_loop});

    if (auto listener = publish_app_socket(paths.config)) {
        auto sink = std::make_shared<loop::QueueSink>(queue);
        std::thread([fd = std::move(*listener), sink]() mutable {
            run_app_socket(std::move(fd), *sink);
        }).detach();
    } else {
        say(fmt::format("norvo-app: {}: {}", (paths.config / "app.sock").string(),
                        listener.error()));
    }

    // A slow `status.get` holds up this thread and not the window. Being detached, the thread
    // shares ownership of all it uses from `run`.
    std::thread(
        watch::run_poller,
        watch::PollerParts{
            .queue = queue,
            .ask = [system] { return system->control().call("status.get", boost::json::object{}); },
            .tracker = tracker,
            .term = eye::TERM,
            .sleep = watch::sleep_through})
        .detach();

    gtk::apply_theme(theme_of(args.theme));
    auto window = gtk::MainWindow::create(window_size(args.size));
    if (!window) {
        return fail(fmt::format("norvo-app: window: {}", window.error()));
    }

    auto page = args.page.value_or(onboarded ? WindowPage::computer : WindowPage::setup);

    std::weak_ptr<loop::Queue> weak = queue;
    auto dock = host::Dock::create(
        host::DockSettings{.log = paths.config / "dock.log",
                           .home = facts.home,
                           .shell = login_shell(),
                           .environment = environment()},
        [weak](norvo_local_api::DockEvent const& event, std::size_t bytes, std::uint64_t at) {
            if (auto q = weak.lock()) {
                // The visitor is generic, so each event type needs an `id`. It travels with the
                // byte count because `Sessions::returned` passes the same pair back to the dock.
                auto id = std::visit([](auto const& e) { return e.id; }, event);
                q->push(loop::DockOutput{host::ipc::event_script(host::dock::event_json(event, at)),
                                         id, bytes});
            }
        },
        std::make_shared<gtk::ShellAgents>(facts.home),
        host::machine_folders(paths.config, facts.home), runner);

    static std::unique_ptr<host::ipc::Intake> intake;
    // Has to exist before the web view, whose message callback reaches it through the static
    // pointer.
    intake = std::make_unique<host::ipc::Intake>(
        queue,
        [system, dock](norvo_local_api::Call call) {
            return host::ipc::dispatch(*system, *dock, std::move(call));
        },
        std::cerr, host::ipc::spawn_detached,
        [dock](norvo_local_api::Call& call, std::function<void(norvo_local_api::Reply)> done) {
            return host::Dock::take_write(dock, call, std::move(done));
        });

    // Holds views and not copies, so the strings behind `front` must live as long as the static
    // objects made from them.
    static std::vector<std::string_view> names;
    for (auto const& e : front) {
        names.push_back(e.path);
    }
    static assets::Files files = assets::Files::from(names);

    // The stage's windows serve the same front end; its messages travel through the queue.
    static std::unique_ptr<gtk::StageHost> stage;
    stage = std::make_unique<gtk::StageHost>(
        paths.config / "control.sock", assets::Table{front, files},
        [weak](host::StageMsg m) {
            if (auto q = weak.lock()) {
                q->push(loop::StageItem{std::move(m)});
            }
        },
        [system](std::string const& address) { (void)system->open(address); });
    auto view = gtk::WebView::create(gtk::ViewSettings{
        .table = assets::Table{front, files},
        .start =
            start_url(page, args.dock ? std::optional<std::string_view>(*args.dock) : std::nullopt,
                      std::cerr),
        .on_message = [](std::string_view posted) { intake->handle(posted); },
        .open_in_browser = [system](std::string const& address) { (void)system->open(address); }});
    if (!view) {
        return fail(fmt::format("norvo-app: web view: {}", view.error()));
    }
    (*window)->set_child((*view)->widget());

    // No menu bar on Linux: the desktop has no application menu to install it in.
    bool show_now = false;
    bool show_when_ready = false;
    switch (window_startup(args.background, paths.config, std::cerr)) {
        case WindowStartup::show_now:
            show_now = true;
            break;
        case WindowStartup::stay_hidden:
            break;
        case WindowStartup::show_when_machine_answers:
            // Asked once, on this thread: a machine that already answers shows the window now, and
            // otherwise the loop is told to show it when ready.
            if (system->control().call("status.get", boost::json::object{})) {
                show_now = true;
            } else {
                show_when_ready = true;
            }
            break;
    }

    // The loop is handed the window, view and stage themselves and not their owning pointers, so
    // the owners are static and set up before it.
    static auto main_window = std::move(*window);
    static auto main_view = std::move(*view);
    static loop::Loop the_loop(loop::Parts{
        .queue = queue,
        .config = paths.config,
        .window = *main_window,
        .view = *main_view,
        .stage = *stage,
        .words = words,
        .system = system,
        .sessions = std::make_shared<gtk::DockSessions>(dock),
        .helper = std::move(helper),
        .make_tray =
            [data = paths.lock.parent_path()](std::shared_ptr<host::Proxy> proxy,
                                              std::string const& version_line) {
                return tray::make_indicator(std::move(proxy), version_line, data);
            },
        .start_watch = [control = (paths.config / "control.sock").string()](
                           host::bridge::Callback callback) -> std::unique_ptr<loop::Watch> {
            return std::make_unique<Watching>(host::bridge::Watcher::start(
                control, {"status", "permissions", "control", "audit"},
                std::make_shared<host::bridge::Callback const>(std::move(callback))));
        },
        .account_address =
            [](bool signin_needed) {
                return start_url(signin_needed ? WindowPage::computer : WindowPage::settings,
                                 std::nullopt, std::cerr);
            },
        .show_now = show_now,
        .show_when_ready = show_when_ready,
        .build = build,
        .out = std::cout,
        .err = std::cerr});
    // Placed after the loop is complete and before `gtk_main`: it switches `end_here` to the
    // loop's own shut-down and makes `start` and `settle` usable.
    driver.loop = &the_loop;
    // A close comes from GTK and not through the queue, so no `on_wake` follows it; without
    // `settle` here, an exit or a deadline it causes would go unnoticed until the next event.
    main_window->set_on_close([] {
        the_loop.close_requested();
        driver.settle();
    });
    // Started from an idle callback and not directly, because `settle` may call `gtk_main_quit`,
    // which needs `gtk_main` to be running already.
    g_idle_add(
        [](gpointer) -> gboolean {
            driver.start();
            driver.settle();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    // Reached once `gtk_main_quit` has ended the GTK loop. `::_exit` writes out no buffered
    // streams, so whatever is still in `std::cout` has to be flushed before it.
    the_loop.shut_down();
    std::cout.flush();
    // Detached threads may still run: end here without running destructors under them.
    ::_exit(0);
}

}  // namespace norvo_app::shell
