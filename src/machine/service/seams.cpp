/*
 * Fills the service's plug-in points in two layers: `program_seams` sets the members this build
 * implements, then `with_defaults` puts a do-nothing default into each member that is still empty.
 * The service body calls members such as `open_usage` and `recover_startup_update` without testing
 * them, so a `Seams` has to pass through `with_defaults` before use. The base methods of
 * `SelfUpdate` act as the do-nothing self-update. Defaults that stand for a loop wait on their
 * stop token instead of returning at once.
 */
#include "machine/service/seams.hpp"

#include "machine/capabilities/local_tools.hpp"
#include "machine/exposures/exposures_source.hpp"
#include "machine/gate/service_gate.hpp"
#include "machine/service/agent_seams.hpp"
#include "machine/service_lifecycle/startup_recovery.hpp"
#include "machine/tools/upload/operations.hpp"
#include "machine/usage/plug/usage_plug.hpp"

namespace norvo_machine::service {

// A default `TrialStart` has the kind `nothing`, so the body carries on with `on_trial` false.
std::expected<TrialStart, std::string> SelfUpdate::starting(std::filesystem::path const&) {
    return TrialStart{};
}

void SelfUpdate::record_put_back(std::filesystem::path const&, std::string const&) {}

boost::json::object SelfUpdate::answer(boost::json::object outcome) { return outcome; }

// Returns only once `stop` is cancelled, as a real loop would; the false result tells the body
// that no new program was installed.
boost::asio::awaitable<bool> SelfUpdate::run(std::filesystem::path, control::ControlPtr,
                                             LinkStateReceiver, norvo_link::CancelToken stop,
                                             bool) {
    co_await stop.wait();
    co_return false;
}

namespace {

// Has the exact signature of `ReapUploads`, so it is assigned without a lambda; the token is taken
// by value and so lives in the coroutine frame during the wait.
boost::asio::awaitable<void> idle_until(Toolbox, norvo_link::CancelToken stop) {
    co_await stop.wait();
}

}  // namespace

// Callable only on an expiring object, as the members are moved out at the end. Members already
// set are left alone, so set them before this call.
Seams Seams::with_defaults() && {
    if (!open_usage) {
        // The null pointer is a successful result meaning "no ledger"; an error text would make
        // the body log a warning.
        open_usage =
            [](std::filesystem::path const&, norvo_platform::Facts const&,
               norvo_lifecycle::InstanceLock const&) -> std::expected<UsagePtr, std::string> {
            return nullptr;
        };
    }
    if (!make_sessions) {
        make_sessions = [](norvo_platform::Facts const&, SessionIndexOptions) -> SessionsPtr {
            return nullptr;
        };
    }
    if (!look_for_agents) {
        look_for_agents = [](Toolbox const&) {};
    }
    if (!prepare_toolbox) {
        prepare_toolbox = [](Toolbox const&) {};
    }
    if (!reap_uploads) {
        reap_uploads = idle_until;
    }
    if (!install_local_tools) {
        install_local_tools = [](Toolbox const&, std::shared_ptr<capabilities::Capabilities>) {};
    }
    if (!announced_exposures) {
        announced_exposures = [](Toolbox const&) { return std::vector<norvo_wire::Exposure>{}; };
    }
    if (!record_exposures_taken) {
        record_exposures_taken = [](Toolbox const&, std::vector<std::string>) {};
    }
    if (!make_gate) {
        make_gate = [](link::LinkClock const&) -> std::shared_ptr<link::LinkGate> {
            return nullptr;
        };
    }
    if (!refresh_exposures) {
        refresh_exposures = [](Toolbox const&) { return false; };
    }
    if (!install_computer) {
        install_computer = [](Toolbox const&, std::filesystem::path const&,
                              norvo_platform::Facts const&) -> std::expected<void, std::string> {
            return {};
        };
    }
    if (!release_computer) {
        release_computer = [](Toolbox const&) {};
    }
    if (!self_update) {
        // The base class itself is the default, so `self_update` is never null from here on and
        // the body may call through it directly.
        self_update = std::make_shared<SelfUpdate>();
    }
    if (!recover_startup_update) {
        recover_startup_update =
            [](norvo_platform::Facts const&,
               std::filesystem::path const&) -> std::expected<void, std::string> { return {}; };
    }
    // `*this` is an lvalue even in an rvalue-qualified method; without the move every callable
    // would be copied.
    return std::move(*this);
}

Seams program_seams() {
    Seams seams;
    // Each module that plugs into the service sets its member here.
    seams.recover_startup_update = [](norvo_platform::Facts const& facts,
                                      std::filesystem::path const& config) {
        // `facts` is const, so the config folder is replaced in a copy, which makes the recovery
        // work on the folder passed as `config`.
        auto in_use = facts;
        in_use.dirs.config = config;
        return service_lifecycle::recover_startup_update(in_use,
                                                         service_lifecycle::service_recovery_log());
    };
    fill_agent_seams(seams);
    seams.prepare_toolbox = [](Toolbox const& toolbox) {
        tools::upload::install(toolbox);
        toolbox.set_exposures_source(std::make_shared<exposures::FileExposures>());
    };
    seams.reap_uploads = [](Toolbox toolbox, norvo_link::CancelToken stop) {
        return tools::upload::reap_installed(std::move(toolbox), std::move(stop));
    };
    seams.install_local_tools = [](Toolbox const& toolbox,
                                   std::shared_ptr<capabilities::Capabilities> caps) {
        toolbox.set_local_tools(
            capabilities::local_tools(std::move(caps), toolbox.blocking_executor()));
    };
    // The Toolbox marks the ceiling changed itself when the announced list changes.
    seams.refresh_exposures = [](Toolbox const& toolbox) {
        (void)toolbox.refresh_exposures();
        // False whatever the refresh found: true would make the watcher mark the same change a
        // second time.
        return false;
    };
    seams.announced_exposures = [](Toolbox const& toolbox) { return toolbox.exposures(); };
    seams.record_exposures_taken = [](Toolbox const& toolbox, std::vector<std::string> names) {
        toolbox.record_exposures_taken(names);
    };
    seams.make_gate = [](link::LinkClock const& clock) -> std::shared_ptr<link::LinkGate> {
        return std::make_shared<gate::ServiceGate>(clock);
    };
    seams.open_usage =
        [](std::filesystem::path const& config, norvo_platform::Facts const& facts,
           norvo_lifecycle::InstanceLock const& lock) -> std::expected<UsagePtr, std::string> {
        // Needs the held instance lock, so it can run only after the body has acquired
        // machine.lock.
        auto plug = usage::open_plug(config, facts.home, lock);
        if (!plug) {
            return std::unexpected(std::move(plug).error());
        }
        return UsagePtr(std::move(*plug));
    };
    // Has to come last; members not set by then, in this function or by `fill_agent_seams`, get
    // their defaults here.
    return std::move(seams).with_defaults();
}

}  // namespace norvo_machine::service
