/*
 * Fills the agent parts of Seams: a maker of session indexes, and a step that installs the agent
 * tools before the toolbox looks for agents. IndexedSessions passes calls on to its index and
 * signals after a scan that stored something. The installed tools receive a callback that starts
 * an egress proxy, which RunEgress then owns together with its port.
 */
#include "machine/service/agent_seams.hpp"

#include "machine/egress/egress.hpp"
#include "machine/tools/agent/setup.hpp"
#include "platform/sys_host.hpp"

namespace norvo_machine::service {

namespace fs = std::filesystem;

std::size_t IndexedSessions::scan() {
    auto stored = index_.scan();
    // A scan that stored nothing gives no signal, so those who wait for changes are not woken for
    // an unchanged index.
    if (stored > 0) {
        changes_.changed();
    }
    return stored;
}

std::vector<norvo_wire::SessionFile> IndexedSessions::rows() const {
    return index_.changed_since(0).rows;
}

std::pair<std::vector<norvo_wire::SessionFile>, std::uint64_t> IndexedSessions::changed_since(
    std::uint64_t generation) {
    // The rows and the sequence number come from one call, so the number belongs to exactly these
    // rows.
    auto changed = index_.changed_since(generation);
    return {std::move(changed.rows), changed.seq};
}

namespace {

std::optional<std::string> env(std::string_view name) { return norvo_platform::sys::getenv(name); }

fs::path temporary_folder() {
    auto tmp = env("TMPDIR");
    // TMPDIR counts only as an absolute path: unset, empty or relative, such as `tmp/x`, gives
    // `/tmp`.
    return tmp && !tmp->empty() && tmp->front() == '/' ? fs::path(*tmp) : fs::path("/tmp");
}

// The machine's own folders: the one in effect and the others of this home.
std::vector<fs::path> machine_folders(Toolbox const& toolbox) {
    std::vector<fs::path> out;
    if (toolbox.machine_folder()) {
        out.push_back(*toolbox.machine_folder());
    }
    // If the folders cannot be named, the list keeps just the folder in effect. Nothing removes
    // duplicates, so a folder that is also named here appears twice.
    auto dirs = norvo_platform::Dirs::name(norvo_platform::built_os, toolbox.home(),
                                           toolbox.machine_folder(), env);
    if (dirs) {
        for (auto const& d : {dirs->canonical, dirs->agents, dirs->owner}) {
            if (d) {
                out.push_back(*d);
            }
        }
    }
    return out;
}

// A run's proxy: the egress proxy for its hosts, stopped when the run lets go of it.
class RunEgress final : public bridge::EgressProxy {
public:
    RunEgress(egress::Egress proxy, std::uint16_t port) : proxy_(std::move(proxy)), port_(port) {}

    std::uint16_t port() const override { return port_; }

private:
    egress::Egress proxy_;
    std::uint16_t port_;
};

bridge::StartEgress egress_starter(boost::asio::any_io_executor executor) {
    // The executor is captured by value, because the starter is called after this function has
    // returned.
    return [executor](std::vector<std::string> const& hosts)
               -> std::expected<bridge::EgressPtr, std::string> {
        auto started = egress::Egress::start(hosts, executor);
        if (!started) {
            return std::unexpected(std::move(started).error());
        }
        // `started` holds the proxy and its port as a pair; the proxy is moved into the RunEgress,
        // so it lives as long as the returned pointer's object.
        return std::make_unique<RunEgress>(std::move(started->first), started->second);
    };
}

}  // namespace

void fill_agent_seams(Seams& seams) {
    seams.make_sessions = [](norvo_platform::Facts const& facts,
                             SessionIndexOptions options) -> SessionsPtr {
        sessions::Config config{.roots = sessions::default_roots(env, facts.home),
                                .kept_folder = std::move(options.kept),
                                .dock_log = std::move(options.dock_log),
                                .min_free = options.min_free_bytes};
        return std::make_shared<IndexedSessions>(sessions::Sessions(std::move(config)));
    };
    seams.look_for_agents = [](Toolbox const& toolbox) {
        // The tools are installed once for a toolbox. A later call finds them and goes straight to
        // the new look, keeping the temporary and hidden folders chosen the first time.
        if (!tools::agent::of(toolbox)) {
            tools::agent::install(toolbox,
                                  {.executor = toolbox.blocking_executor(),
                                   .temporary = temporary_folder(),
                                   .hidden = machine_folders(toolbox),
                                   .start_egress = egress_starter(toolbox.blocking_executor())});
        }
        toolbox.look_for_agents();
    };
}

}  // namespace norvo_machine::service
