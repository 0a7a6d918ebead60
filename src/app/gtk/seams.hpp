#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "app/host/dock.hpp"
#include "app/host/host.hpp"
#include "app/host/prompts.hpp"
#include "app/shell/loop.hpp"
#include "machine/agents/look.hpp"

/// The Linux sides of the app's seams.
namespace norvo_app::gtk {

/// Polkit's presence on the app's side: nothing to ask here, since the machine asks polkit
/// about the app's process before it answers a challenge, and the authentication agent shows
/// that question.
class PolkitPresence final : public norvo_app_host::Presence {
public:
    std::expected<void, std::string> ask(std::string_view reason,
                                         std::chrono::seconds limit) override;
};

/// X11 grants screen reading and input to every client of the display: nothing to ask.
class X11Permissions final : public norvo_app_host::ipc::app::PermissionPrompt {
public:
    bool screen() override { return true; }

    bool accessibility() override { return true; }
};

/// The agents' programs as the machine finds them: the login shell's search path and the install
/// folders under the home folder, looked up once and again when asked for a fresh look.
class ShellAgents final : public norvo_app_host::InstalledAgents {
public:
    explicit ShellAgents(std::optional<std::filesystem::path> home) : home_(std::move(home)) {}

    Look look(norvo_agent_catalog::Preset const& preset, bool fresh) override;

private:
    std::optional<std::filesystem::path> home_;
    std::mutex mutex_;
    std::shared_ptr<norvo_machine::agents::Found const> found_;
};

/// The loop's view of the dock.
class DockSessions final : public shell::loop::Sessions {
public:
    explicit DockSessions(std::shared_ptr<norvo_app_host::Dock> dock) : dock_(std::move(dock)) {}

    void set_paused(bool paused) override { dock_->set_paused(paused); }

    void hang_up_all() override { dock_->hang_up_all(); }

    void returned(std::uint32_t id, std::size_t bytes) override { dock_->returned(id, bytes); }

    std::size_t running() override { return dock_->running(); }

private:
    std::shared_ptr<norvo_app_host::Dock> dock_;
};

}  // namespace norvo_app::gtk
