#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "machine/bridge/bridge.hpp"
#include "machine/sessions/sessions.hpp"
#include "machine/tools/agent/agent_tools.hpp"

/// Installing the coding agents and their session index into the service's Toolbox.
namespace norvo_machine::tools::agent {

/// What the service knows when it installs the agents.
struct Setup {
    /// Where the agents' followers run (the service's I/O executor).
    boost::asio::any_io_executor executor{};
    /// The system's temporary folder (`$TMPDIR` or /tmp).
    std::filesystem::path temporary = "/tmp";
    /// The machine's config folders, hidden from every agent run.
    std::vector<std::filesystem::path> hidden{};
    /// Starts a run's egress proxy.
    bridge::StartEgress start_egress{};
};

/// Builds the installed-agent cache over the Toolbox's home folder and the bridge, and installs
/// them as the Toolbox's agent lookup; the installed tools, or null when the Toolbox had one.
std::shared_ptr<AgentTools> install(Toolbox const& toolbox, Setup setup);

/// The session index as the Toolbox's `agent_sessions` reads it.
class SessionRows : public tools::Sessions {
public:
    explicit SessionRows(sessions::Sessions index) : index_(std::move(index)) {}

    std::vector<norvo_wire::SessionFile> rows() const override {
        return index_.changed_since(0).rows;
    }

    sessions::Sessions const& index() const { return index_; }

private:
    sessions::Sessions index_;
};

}  // namespace norvo_machine::tools::agent
