#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "computer/apps_policy.hpp"
#include "computer/computer.hpp"
#include "machine/permissions/computer_backend.hpp"
#include "machine/toolbox/services.hpp"
#include "machine/toolbox/toolbox.hpp"
#include "platform/facts.hpp"

/// Installs the computer-use backend into the Toolbox at start: the desktop-helper client, the
/// apps policy of ceiling.json, the Computer with the service's fixed settings and the
/// permission hub bound to it.
namespace norvo_machine::computer {

/// The Computer as the Toolbox core and the permission hub see it.
class ComputerService final : public tools::Computer, public permissions::ComputerBackend {
public:
    explicit ComputerService(std::shared_ptr<norvo_computer::Computer> computer)
        : computer_(std::move(computer)) {}

    void set_policy(ceiling::AppsPolicy policy) override;
    std::expected<permissions::Probe, norvo_tools::ToolError> probe() override;

    std::shared_ptr<norvo_computer::Computer> const& get() const { return computer_; }

private:
    std::shared_ptr<norvo_computer::Computer> computer_;
};

/// The policy under "apps" in `<folder>/ceiling.json`: the empty policy when the file or the key
/// is missing; "{path}: {error}" when the file cannot be read or is not a JSON object whose
/// "apps" reads as a policy.
std::expected<norvo_computer::AppsPolicy, std::string> load_apps(
    std::filesystem::path const& folder);

/// The Computer on `backend` with the policy and the service's settings.
std::expected<std::shared_ptr<norvo_computer::Computer>, std::string> build(
    std::filesystem::path const& folder, norvo_computer::BackendPtr backend);

/// The helper client for helper.sock in the config folder in use, where the desktop app started
/// for that folder serves it (connected when the helper answers a ping with protocol 1), or none
/// without a config folder.
std::optional<norvo_computer::BackendPtr> make_backend(std::filesystem::path const& folder);

/// Builds and installs; true when this call placed the Computer into the Toolbox. The permission
/// hub bound to it, with `home` for its spot check, goes into the Toolbox too; the service names
/// the machine on that same hub later.
std::expected<bool, std::string> install_for(Toolbox const& toolbox,
                                             std::filesystem::path const& folder,
                                             norvo_computer::BackendPtr backend,
                                             std::optional<std::filesystem::path> home);

/// `make_backend` and `install_for` with the facts' home.
std::expected<bool, std::string> install(Toolbox const& toolbox,
                                         std::filesystem::path const& folder,
                                         norvo_platform::Facts const& facts);

/// The Computer installed in the Toolbox, or null.
std::shared_ptr<norvo_computer::Computer> installed(Toolbox const& toolbox);

/// Releases every key and button the installed Computer may hold, on the Toolbox's blocking
/// pool; nothing without one.
void release(Toolbox const& toolbox);

}  // namespace norvo_machine::computer
