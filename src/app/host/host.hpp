#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "app/host/answers.hpp"
#include "app/host/bridge.hpp"
#include "local-api/answer/app.hpp"
#include "local-api/answer/dock.hpp"
#include "local-api/answer/machine.hpp"
#include "local-api/answer/update.hpp"
#include "local-api/ipc_error.hpp"
#include "local-api/params.hpp"

/// What the dispatcher needs of the rest of the app, as small interfaces: the desk's presence
/// prompt, the tray's headline texts, the runner of system tools, the app's `System` operations
/// and the agent dock.
namespace norvo_app_host {

template <class T>
using Outcome = std::expected<T, norvo_local_api::IpcError>;

/// Asks the person at the computer to confirm (the system's own prompt). A refusal, failure or
/// no answer within `limit` gives the failure text.
class Presence {
public:
    virtual ~Presence() = default;
    virtual std::expected<void, std::string> ask(std::string_view reason,
                                                 std::chrono::seconds limit) = 0;
};

/// The header texts computed from the machine's status, or from nothing.
struct Headline {
    std::string light;  // green, amber, red or grey
    std::string text;
};

class Views {
public:
    virtual ~Views() = default;
    virtual Headline headline(
        std::optional<norvo_local_api::answer::machine::StatusGet> const& status) = 0;
    virtual std::string version_line(
        std::optional<norvo_local_api::answer::machine::StatusGet> const& status) = 0;
};

/// Runs a program by its absolute path and waits for it; gives its exit status, or a text
/// when it could not be started. `input`, when given, is fed on standard input.
class Runner {
public:
    virtual ~Runner() = default;
    virtual std::expected<int, std::string> run(std::string const& program,
                                                std::vector<std::string> const& args,
                                                std::optional<std::string> const& input) = 0;
};

/// The app's own operations, shared by every call worker.
class System {
public:
    virtual ~System() = default;

    virtual bridge::Control& control() = 0;
    virtual Presence& presence() = 0;
    virtual Views& views() = 0;
    virtual Runner& runner() = 0;
    /// Started with --no-ask: no prompt is ever shown.
    virtual bool no_ask() const = 0;

    virtual Outcome<norvo_local_api::answer::app::AppShell> shell_info() = 0;
    virtual norvo_local_api::answer::app::StarMemory star() = 0;
    /// Replaces the remembered star memory and writes the state file.
    virtual void save_star(norvo_local_api::answer::app::StarMemory const& star) = 0;
    virtual Outcome<norvo_local_api::answer::update::UpdateStatus> update_status() = 0;
    virtual bool signin_needed() = 0;
    /// Agents holding a token for the current contour.
    virtual std::vector<std::string> agents_for_menu() = 0;
    /// The contour's MCP address, when a contour is known.
    virtual std::optional<std::string> mcp_address() = 0;

    virtual std::expected<void, std::string> open(std::string const& address) = 0;
    virtual std::expected<void, std::string> open_page(norvo_local_api::PageAt at) = 0;
    virtual std::expected<void, std::string> reveal(norvo_local_api::Reveal what) = 0;
    virtual std::expected<norvo_local_api::answer::app::Restarted, std::string> restart_agent() = 0;
    virtual std::expected<void, std::string> copy_mcp() = 0;
    virtual void dismiss_banner() = 0;
    virtual void mark_onboarded() = 0;
    /// The address of a product link.
    virtual std::string product_link(norvo_local_api::ProductLink which) = 0;
    /// Runs the machine program with `args` for sign-in or sign-out; gives what it printed.
    virtual Outcome<boost::json::value> account(std::vector<std::string> const& args) = 0;

    // The permission, agreement, prompt and setup handlers; each gives its answer as JSON.
    virtual Outcome<boost::json::value> app_permissions() = 0;
    virtual Outcome<norvo_local_api::answer::app::AppAgreement> app_agreement() = 0;
    virtual Outcome<norvo_local_api::answer::app::Asked> ask(
        norvo_local_api::AskParams const& p) = 0;
    virtual Outcome<void> open_settings(norvo_local_api::OpenSettingsParams const& p) = 0;
    virtual Outcome<norvo_local_api::answer::app::Copied> copy_setup(
        norvo_local_api::CopySetupParams const& p) = 0;
    virtual Outcome<norvo_local_api::answer::app::Accepted> accept_agreement(
        norvo_local_api::AcceptParams const& p) = 0;
    virtual Outcome<void> open_legal(norvo_local_api::OpenLegalParams const& p) = 0;
};

/// The agent dock's calls.
class DockOps {
public:
    virtual ~DockOps() = default;
    virtual answer::DockPresets presets() = 0;
    virtual Outcome<norvo_local_api::answer::dock::DockOpened> open(
        norvo_local_api::DockOpenParams const& p) = 0;
    virtual Outcome<void> write(norvo_local_api::DockWriteParams const& p) = 0;
    virtual Outcome<void> copy_install(norvo_local_api::DockCopyInstallParams const& p) = 0;
    /// Resizes a session's terminal (sizes already bounded); `no_session` when it is gone.
    virtual Outcome<void> resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) = 0;
    /// Hangs a session up; nothing when it is gone.
    virtual void close(std::uint32_t id) = 0;
};

}  // namespace norvo_app_host
