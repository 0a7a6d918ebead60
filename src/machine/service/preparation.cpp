#include "machine/service/preparation.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <exception>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "base/blocking_pool.hpp"
#include "base/growing_pool.hpp"
#include "buildinfo/build_values.hpp"
#include "exec/hold.hpp"
#include "lifecycle/instance_lock.hpp"
#include "link/clock.hpp"
#include "machine/capabilities/capabilities.hpp"
#include "machine/config/machine_config.hpp"
#include "machine/config/startup.hpp"
#include "machine/control/hub_probes.hpp"
#include "machine/kind/kind.hpp"
#include "machine/link/machine_info.hpp"
#include "machine/service/installed_app.hpp"
#include "machine/service/link_adapters.hpp"
#include "machine/service/new_program.hpp"
#include "machine/service/runtime.hpp"
#include "machine/service/service_body.hpp"
#include "machine/tls/pem_file.hpp"
#include "observe/init.hpp"
#include "observe/log.hpp"
#include "wire/machine_kind.hpp"

namespace norvo_machine::service {

namespace net = boost::asio;

namespace {

constexpr auto watch_period = std::chrono::seconds{5};

// The one random source of the service, shared by its strands.
class SharedRandom final : public link::Random {
public:
    double uniform() override {
        std::lock_guard lock(mutex_);
        return inner_.uniform();
    }

private:
    std::mutex mutex_;
    link::SystemRandom inner_;
};

// Starts a named plain thread that nobody joins; the failure's text when it cannot start.
template <class F>
std::expected<void, std::string> start_thread(char const* name, F body) {
    try {
        std::thread thread([name, body = std::move(body)]() mutable {
            ::pthread_setname_np(::pthread_self(), name);
            body();
        });
        thread.detach();
        return {};
    } catch (std::exception const& e) {
        return std::unexpected(std::string(e.what()));
    }
}

void start_watchers(Toolbox const& toolbox, identity::Identity const& identity,
                    norvo_platform::Facts const& facts, Seams const& seams) {
    auto key = identity.capabilities_key();
    if (!key) {
        NORVO_WARN("norvo", "no capabilities key: capabilities are off on this run",
                   {"error", key.error()});
    } else {
        std::array<std::uint8_t, 32> secret{};
        std::transform(key->begin(), key->end(), secret.begin(),
                       [](std::byte b) { return static_cast<std::uint8_t>(b); });
        auto lock_key = std::make_shared<norvo_local_tool::LockKey const>(secret);
        auto caps = capabilities::Capabilities::load(
            facts.dirs.config, facts.home.value_or(facts.dirs.config), std::move(lock_key));
        seams.install_local_tools(toolbox, caps);
        auto started = start_thread("capabilities", [toolbox, caps] {
            for (;;) {
                std::this_thread::sleep_for(watch_period);
                if (caps->refresh(false)) {
                    toolbox.ceiling_cell().mark_changed();
                }
            }
        });
        if (!started) {
            NORVO_WARN("norvo",
                       "cannot watch the capabilities folder; changes show after a restart",
                       {"error", started.error()});
        }
    }

    (void)seams.refresh_exposures(toolbox);
    auto exposures = start_thread("exposures", [toolbox, refresh = seams.refresh_exposures] {
        for (;;) {
            std::this_thread::sleep_for(watch_period);
            if (refresh(toolbox)) {
                toolbox.ceiling_cell().mark_changed();
            }
        }
    });
    if (!exposures) {
        NORVO_WARN("norvo", "cannot watch the exposures; changes show after a restart",
                   {"error", exposures.error()});
    }

    auto agents =
        start_thread("agents-look", [toolbox, look = seams.look_for_agents] { look(toolbox); });
    if (!agents) {
        NORVO_WARN("norvo", "cannot look for agent programs; the agent tools stay off",
                   {"error", agents.error()});
    }
}

}  // namespace

std::expected<int, std::string> run_service(norvo_platform::Facts facts,
                                            identity::Identity const& identity,
                                            cli::Command::Run const& options,
                                            Surroundings surroundings) {
    // The machine's kind reads /proc/cpuinfo, which takes a millisecond or more on a machine
    // with many cores; it is worked out beside the preparation below, and the hello's first use
    // of it waits for that one detection.
    std::future<void> kind_found;
    try {
        kind_found = std::async(std::launch::async, [] { (void)kind::detect(); });
    } catch (std::exception const&) {
        // No thread to spare: the first use detects it.
    }
    auto seams = std::move(surroundings.seams).with_defaults();
    auto const config_dir = facts.dirs.config;

    auto loaded = config::load_with_metadata(config_dir);
    if (!loaded) {
        return std::unexpected(std::move(loaded).error());
    }
    auto const& file = loaded->config;
    auto metrics = config::metrics_origin(file.metrics, surroundings.environment);

    auto server = options.server ? options.server : file.server;
    if (!server) {
        surroundings.err
            << "norvo: signed out, nothing to connect to. Sign in: norvo setup, or the NORVO app\n"
            << std::flush;
        return 0;
    }

    link::LinkConfig link_config;
    link_config.install_code = file.install_code;
    link_config.metrics = metrics.on;
    auto name = options.name ? options.name : file.name;

    // The runtime outlives the blocking pool, whose destructor waits for the jobs still
    // running: each finishes into a runtime that is still there.
    unsigned const threads = std::max(1u, std::thread::hardware_concurrency());
    Runtime runtime(threads);
    auto& io = runtime.first();
    norvo_base::GrowingPool blocking(std::max(4u, threads), norvo_base::idle_thread_time);

    auto ceiling = Toolbox::load_ceiling(config_dir);
    if (!ceiling) {
        return std::unexpected(fmt::format("ceiling: {}", ceiling.error()));
    }
    ToolboxOptions toolbox_options;
    toolbox_options.blocking = blocking.get_executor();
    auto toolbox = Toolbox::make(std::move(*ceiling), config_dir, toolbox_options);
    toolbox.set_hostname(facts.host);
    seams.prepare_toolbox(toolbox);

    if (options.ca_file) {
        auto roots = tls::load_pem(*options.ca_file);
        if (!roots) {
            return std::unexpected(roots.error().message());
        }
        link_config.roots = std::move(*roots);
    }

    SessionsPtr sessions;
    if (!options.no_sessions) {
        SessionIndexOptions index;
        if (options.keep_sessions) {
            index.kept = config_dir / "kept";
        }
        index.dock_log = config_dir / "dock.log";
        sessions = seams.make_sessions(facts, std::move(index));
        if (sessions) {
            toolbox.set_sessions(sessions);
        }
    }

    // A second run for this folder ends here, before anything it starts logs a line; the body
    // takes machine.lock for good further on.
    if (auto const owner_dir =
            options.isolated ? std::optional(config_dir) : facts.dirs.canonical) {
        auto probe = norvo_lifecycle::InstanceLock::try_acquire_past_ended_holder(
            *owner_dir / "machine.lock",
            {.component = "machine",
             .pid = static_cast<std::uint32_t>(norvo_platform::sys::getpid()),
             .endpoint = config_dir / "control.sock",
             .config_dir = config_dir,
             .profile = std::string(options.isolated ? "isolated" : "production")},
            std::chrono::seconds(5));
        if (!probe && probe.error().kind == norvo_lifecycle::AcquireErrorKind::busy) {
            surroundings.err << "norvo: machine already running\n" << std::flush;
            return 0;
        }
    }

    norvo_observe::init_with("norvo", norvo_buildinfo::BUILD.version, "info");
    // Before anything starts: every run is held as a whole tree and ends whole.
    norvo_exec::hold_trees();

    start_watchers(toolbox, identity, facts, seams);

    if (auto installed = seams.install_computer(toolbox, config_dir, facts); !installed) {
        return std::unexpected(fmt::format("computer use: {}", installed.error()));
    }

    auto const machine = link::MachineInfo::this_machine(name, facts.host);
    // The hub computer use installed, bound to its backend; a plain one without computer use.
    auto hub = toolbox.shared_permission_hub();
    if (!hub) {
        (void)toolbox.set_permission_hub(permissions::PermissionHub::create(
            {.risks = toolbox.ceiling()->allowed, .machine = machine.name, .home = facts.home}));
        hub = toolbox.shared_permission_hub();
    }
    hub->set_machine(machine.name);
    auto kind = machine.kind;
    auto probes = std::make_shared<control::HubProbes>(
        hub, control::HubProbes::Facts{.machine_kind = [kind]() -> std::optional<std::string> {
            if (!kind) {
                return std::nullopt;
            }
            return std::string(norvo_wire::machine_kind::word(*kind));
        }});

    // One set of handlers for the life of the process: a second signal during the stop is
    // absorbed here. Without a terminate handler only the interrupt stops the service; without
    // an interrupt handler the stop is requested at once.
    net::signal_set signals(io);
    norvo_link::CancelToken root;
    boost::system::error_code no_handler;
    signals.add(SIGTERM, no_handler);
    signals.add(SIGINT, no_handler);
    if (no_handler) {
        root.cancel();
    }

    norvo_link::SteadyClock clock;
    SharedRandom random;
    ServiceInputs inputs{.facts = facts,
                         .identity = &identity,
                         .config = std::move(link_config),
                         .server = *server,
                         .name = name,
                         .isolated = options.isolated,
                         .app = installed_app(facts),
                         .toolbox = toolbox,
                         .sessions = sessions};
    BodyParts parts{.executor = io.get_executor(),
                    .homes = [&runtime] { return runtime.next(); },
                    .blocking = blocking.get_executor(),
                    .signals = &signals,
                    .sessions = link_sessions(toolbox, seams, random),
                    .seams = seams,
                    .probes = probes,
                    .clock = &clock,
                    .random = &random,
                    .sleep = timer_sleep(),
                    .err = &surroundings.err,
                    .root = root,
                    .exit_for_new_program = exit_for_new_program,
                    .timings = {}};

    std::optional<BodyResult> result;
    // The body and the link it holds live on the first home.
    net::co_spawn(io, run(std::move(inputs), std::move(parts)),
                  [&](std::exception_ptr e, BodyResult r) {
                      if (e) {
                          try {
                              std::rethrow_exception(e);
                          } catch (std::exception const& x) {
                              r = std::unexpected(std::string(x.what()));
                          } catch (...) {
                              r = std::unexpected(std::string("the service failed"));
                          }
                      }
                      result = std::move(r);
                      runtime.stop();
                  });
    runtime.run();
    // Nothing a run started outlives the service.
    norvo_exec::end_every_tree();
    if (!result) {
        return std::unexpected(std::string("the service ended without a result"));
    }
    if (!*result) {
        return std::unexpected(std::move(*result).error());
    }
    return static_cast<int>(**result);
}

}  // namespace norvo_machine::service
