/*
 * Runs the service from its start to its exit status as one coroutine. It takes the machine lock
 * before it opens the ledger, settles the update trial, binds the control socket and starts the
 * loops that work on them, so a second process leaves without touching any of these. It then stays
 * in the reconnect loop and, once that ends, shuts down in a fixed order. The root token tells the
 * spawned tasks to stop, while separate tokens tell the body that the socket server and the
 * self-update loop have ended. The control service, the task table and the link-state channel are
 * shared between the body, its tasks and the link session.
 */
#include "machine/service/service_body.hpp"

#include <chrono>
#include <exception>
#include <fmt/format.h>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "lifecycle/instance_lock.hpp"
#include "machine/control_socket/server.hpp"
#include "machine/control_transport/bind.hpp"
#include "machine/link/exit_status.hpp"
#include "machine/service/background.hpp"
#include "observe/log.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::service {

namespace net = boost::asio;

namespace {

constexpr auto stop_grace = std::chrono::seconds{5};
// The pause between publishing the down state and cancelling the root token, so that clients still
// connected have time to receive it.
constexpr auto down_shown_for = std::chrono::milliseconds{100};

// Cancels the token when the body leaves, however it leaves.
struct CancelOnExit {
    norvo_link::CancelToken token;

    // A destructor also covers an exception and a coroutine frame destroyed while suspended, where
    // a statement at the end of the body would not run.
    ~CancelOnExit() { token.cancel(); }
};

// The self-update loop's end: its answer, or none when it ended abnormally.
struct UpdateOutcome {
    std::optional<bool> installed{};
    // Cancelled after `installed` is written. The loop may run on another thread, so the body
    // reads `installed` only once it has waited for this.
    norvo_link::CancelToken finished{};
};

// The outcome is shared, so it stays valid whichever of the loop and the body ends first.
net::awaitable<void> run_self_update(SelfUpdatePtr update, std::filesystem::path config,
                                     control::ControlPtr control, LinkStateReceiver states,
                                     norvo_link::CancelToken root, bool on_trial,
                                     std::shared_ptr<UpdateOutcome> outcome) {
    try {
        outcome->installed = co_await update->run(std::move(config), std::move(control),
                                                  std::move(states), root, on_trial);
    } catch (std::exception const& e) {
        NORVO_WARN(service_target, "self-update loop failed", {"error", e.what()});
    } catch (...) {
        NORVO_WARN(service_target, "self-update loop failed", {"error", "unknown failure"});
    }
    // Reached after a normal return and after either handler; if it were skipped, the body's
    // shutdown would wait for `finished` without end.
    outcome->finished.cancel();
}

// The wrapper's frame owns a reference to the ledger, so the object outlives its own loop; the
// member coroutine alone would hold only a bare `this`.
net::awaitable<void> run_usage(UsagePtr usage, norvo_link::CancelToken stop) {
    co_await usage->run(std::move(stop));
}

// `finished` is cancelled once the server has stopped and removed control.sock.
net::awaitable<void> serve_control(control_transport::Listener listener,
                                   control::ControlPtr control, norvo_link::CancelToken stop,
                                   norvo_link::CancelToken finished,
                                   std::optional<std::filesystem::path> app,
                                   std::function<net::any_io_executor()> homes) {
    // Declared before the options so that it is destroyed after them, and in place before serving
    // starts, so a server that throws still releases the body's wait.
    CancelOnExit done{std::move(finished)};
    control_socket::ServeOptions options;
    options.app = std::move(app);
    options.homes = std::move(homes);
    co_await control_socket::serve(std::move(listener), std::move(control), std::move(stop),
                                   std::move(options));
}

net::awaitable<void> start_control(control::ControlPtr control,
                                   std::optional<journal::Journal> journal,
                                   norvo_link::CancelToken stop, net::any_io_executor executor) {
    co_await control->start(std::move(journal), std::move(stop), std::move(executor));
}

// Runs `task` on `home`, a one-thread context or a strand.
void spawn(net::any_io_executor const& home, net::awaitable<void> task) {
    // The handler logs an exception and swallows it: a failed task ends alone, and nothing is
    // thrown into the thread that runs `home`.
    net::co_spawn(home, std::move(task), [](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (std::exception const& x) {
                NORVO_ERROR(service_target, "service task failed", {"error", x.what()});
            } catch (...) {
                NORVO_ERROR(service_target, "service task failed", {"error", "unknown failure"});
            }
        }
    });
}

}  // namespace

// `parts.err`, `parts.random` and `inputs.identity` are dereferenced without a test, so the caller
// must set them and keep their targets alive until the coroutine ends.
net::awaitable<BodyResult> run(ServiceInputs inputs, BodyParts parts) {
    // These references point into the coroutine's own by-value parameters, so they stay valid
    // across each suspension.
    auto const& facts = inputs.facts;
    auto const& config_dir = facts.dirs.config;
    auto& err = *parts.err;
    auto const executor = parts.executor;
    // A home for each background task: one of the runtime's threads, else a strand.
    auto home = [&parts, executor]() -> net::any_io_executor {
        if (parts.homes) {
            return parts.homes();
        }
        // Each call makes a new strand: the handlers of one task never overlap, even on a pool of
        // several threads, while two tasks may still run side by side.
        return net::make_strand(executor);
    };

    // 1, 2: the machine facts, the link-state channel and the root token.
    auto const machine = link::MachineInfo::this_machine(inputs.name, facts.host);
    LinkStateChannel states;
    states.replace(link::LinkState{link::LinkState::Connecting{}});
    auto root = parts.root;
    // The publisher gets a token of its own instead of the root, so it can go on publishing after
    // the root is cancelled and is told to end only when the body leaves.
    norvo_link::CancelToken publisher_done;
    CancelOnExit end_publisher{publisher_done};

    // 3: from here on an interrupt or terminate signal is the stop request.
    if (parts.signals) {
        spawn(home(), watch_signals(*parts.signals, root));
    }

    // 4: the control service, with the link status.
    control::ControlOptions options;
    options.blocking = parts.blocking;
    options.toolbox = inputs.toolbox;
    if (auto update = parts.seams.self_update) {
        // Captures the shared pointer by value, so the updater lives as long as the control
        // service keeps this callback.
        options.update_answer = [update](boost::json::object outcome) {
            return update->answer(std::move(outcome));
        };
    }
    // Made before the lock is taken, but reachable by clients only once the socket is bound; the
    // ledger and the task table are attached in between, so no request finds them not yet set.
    auto control = control::Control::with_options(config_dir, inputs.server, machine.name,
                                                  parts.probes, std::move(options));

    // 6, 7: the ownership folder and machine.lock.
    std::filesystem::path owner_dir = config_dir;
    // Production services lock the canonical folder whatever their config folder is. With config
    // folders /a and /b, two production services compete for one machine.lock and the second
    // leaves, whereas two isolated ones lock /a/machine.lock and /b/machine.lock and run together.
    if (!inputs.isolated) {
        if (!facts.dirs.canonical) {
            co_return std::unexpected(
                std::string("no canonical config folder for the production machine owner"));
        }
        owner_dir = *facts.dirs.canonical;
    }
    norvo_lifecycle::LockMetadata metadata{
        .component = "machine",
        .pid = static_cast<std::uint32_t>(norvo_platform::sys::getpid()),
        .endpoint = config_dir / "control.sock",
        .config_dir = config_dir,
        .profile = std::string(inputs.isolated ? "isolated" : "production"),
    };
    // A run that was just killed can leave its lock for a moment to a child it was starting;
    // a supervisor's restart waits that out instead of taking it for a running machine.
    auto lock = norvo_lifecycle::InstanceLock::try_acquire_past_ended_holder(
        owner_dir / "machine.lock", metadata, std::chrono::seconds(5));
    if (!lock) {
        // A running machine is a normal outcome with status 0; any other lock failure becomes an
        // error text.
        if (lock.error().kind == norvo_lifecycle::AcquireErrorKind::busy) {
            err << "norvo: machine already running\n" << std::flush;
            co_return 0;
        }
        co_return std::unexpected(fmt::format("machine ownership: {}", lock.error().message()));
    }

    // 5: the usage ledger, only once this process owns the folder.
    UsagePtr usage;
    // Three outcomes: an error is logged and the start goes on, a null pointer leaves `usage`
    // empty without a log line, and a ledger is attached. With `usage` empty, no usage loop is
    // spawned below.
    if (auto opened = parts.seams.open_usage(config_dir, facts, *lock); !opened) {
        NORVO_WARN(service_target, "usage ledger not opened; usage.get and Usage are off",
                   {"error", opened.error()});
    } else if (*opened) {
        usage = *opened;
        control->set_usage(usage);
    }

    // 8: a self-update trial.
    bool on_trial = false;
    // Settled before the socket is bound and the loops are spawned, so a trial that was put back
    // can return at once, without the shutdown sequence at the end.
    auto trial = parts.seams.self_update->starting(config_dir);
    if (!trial) {
        NORVO_WARN(service_target, "update trial not checked", {"error", trial.error()});
    } else if (trial->kind == TrialStart::Kind::put_back) {
        // For a failed version 1.4 this gives "1.4 did not start healthy; the previous program is
        // back"; the terminal line adds the "norvo: " prefix, the recorded status does not.
        auto text = fmt::format("{} did not start healthy; the previous program is back",
                                trial->failed_version);
        // One write: the service's log lines from other threads go to the same stream.
        err << fmt::format("norvo: {}\n", text) << std::flush;
        parts.seams.self_update->record_put_back(config_dir, text);
        parts.exit_for_new_program(facts);
        co_return link::new_program_status;
    } else {
        on_trial = trial->kind == TrialStart::Kind::on_trial;
    }

    // 9: the task table.
    auto tasks = tasks::Tasks::create(net::make_strand(executor), parts.timings);
    control->set_tasks(tasks);

    // 10: control.sock, served until the root token is cancelled.
    auto const accepting = home();
    // Bound here and not inside the spawned task, so that a failure ends the start with an error
    // text instead of a log line. Listener and server share the executor `accepting`.
    auto listener = control_transport::bind(config_dir / "control.sock", accepting);
    if (!listener) {
        co_return std::unexpected(fmt::format("control socket: {}", listener.error().message()));
    }
    norvo_link::CancelToken served;
    // `parts.homes` is copied, not moved, because `home` still calls it for the tasks below.
    spawn(accepting,
          serve_control(std::move(*listener), control, root, served, inputs.app, parts.homes));

    // 11: the control service's relays.
    auto const relays = home();
    // `relays` is passed twice: the coroutine runs on it, and the control service receives it as
    // the executor for its relays.
    spawn(relays, start_control(control, inputs.toolbox.journal(), root, relays));

    // 12: an update interrupted before activation.
    if (auto recovered = parts.seams.recover_startup_update(facts, config_dir); !recovered) {
        NORVO_ERROR(service_target, "startup update recovery did not complete",
                    {"error", recovered.error()});
    }

    // 13, 14: connecting, and the publisher of later states.
    control->link().set_state(status::Connecting{});
    // Awaited before the publisher is spawned, so the connecting state is published ahead of any
    // later one.
    co_await control->publish();
    spawn(home(), publish_link_states(LinkStateReceiver(states), control, publisher_done));

    // 15.
    auto const machine_id = inputs.identity->public_key_text();
    NORVO_INFO(service_target, "starting", {"machine", machine_id}, {"name", machine.name},
               {"server", inputs.server});

    // 16 to 20: the other background tasks.
    if (inputs.sessions) {
        spawn(home(),
              scan_sessions(inputs.sessions, parts.blocking, root, parts.sleep, *parts.random));
    }
    if (usage) {
        spawn(home(), run_usage(usage, root));
    }
    auto update = std::make_shared<UpdateOutcome>();
    spawn(home(), run_self_update(parts.seams.self_update, config_dir, control,
                                  LinkStateReceiver(states), root, on_trial, update));
    // Resumed before the reconnect loop starts; without a journal there is nothing to resume from.
    if (auto const& journal = inputs.toolbox.journal()) {
        tasks.resume_from(*journal);
    }
    spawn(home(), stop_tasks_on_pause(tasks, inputs.toolbox, root));

    // 21: the reconnect loop, until the stop.
    SessionContext context{.identity = *inputs.identity,
                           .machine = machine,
                           .config = inputs.config,
                           .tasks = tasks,
                           .states = states,
                           .control = control,
                           .sessions = inputs.sessions,
                           .usage = usage};
    // Holds pointers into this coroutine's frame, as the session's context holds references. That
    // works because `reconnect` is awaited here and not spawned, so the frame outlives them.
    ReconnectParts reconnect_parts{
        .machine_id = machine_id,
        .config = &inputs.config,
        .states = &states,
        .session = parts.sessions(context),
        .toolbox = inputs.toolbox,
        .reap_uploads = parts.seams.reap_uploads,
        .release_computer = parts.seams.release_computer,
        .clock = parts.clock,
        .random = parts.random,
        .sleep = parts.sleep,
    };
    Reporting reporting{.status = &control->link(),
                        .publish = [control] { return control->publish(); },
                        .err = &err,
                        .config_dir = config_dir};
    std::string server = inputs.server;
    // The result is only kept for now: the shutdown below runs in full even when a link failure
    // ended the loop, and the failure is turned into the exit result last.
    auto kept = co_await reconnect(reconnect_parts, reporting, server, root);

    // The shutdown.
    co_await tasks.stop_everything(stop_grace);
    control->link().set_state(status::Down{});
    co_await control->publish();
    co_await parts.sleep(down_shown_for);
    // The loop can also end without a stop request, for example on a kept link failure. The server
    // and the update loop would then run on, and the two waits below would never finish.
    root.cancel();
    co_await served.wait();
    co_await update->finished.wait();
    // An abnormal end leaves `installed` empty and counts as no new program here. The service
    // manager is asked only after the tasks are stopped and control.sock is removed.
    if (update->installed.value_or(false)) {
        parts.exit_for_new_program(facts);
    }
    // Receives the optional itself, so it can tell an abnormal end from false. An installed
    // program gives 75, a kept link failure its text, and a plain stop 0.
    auto status = link::exit_status(std::move(kept), update->installed);
    if (!status) {
        co_return std::unexpected(status.error().message());
    }
    co_return *status;
}

}  // namespace norvo_machine::service
