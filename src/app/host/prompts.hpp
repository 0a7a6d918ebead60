#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/host/host.hpp"
#include "product/product.hpp"

/// The app's own small handlers: legal pages, settings links, permission prompts and setup.
namespace norvo_app_host::ipc::app {

/// Asks the system for a permission with its own prompt; answers whether it is granted now.
class PermissionPrompt {
public:
    virtual ~PermissionPrompt() = default;
    virtual bool screen() = 0;
    virtual bool accessibility() = 0;
};

/// The address of a legal page in the product constants, or none.
std::optional<std::string> legal_url(norvo_product::Product const& product,
                                     norvo_local_api::LegalPage which);

/// Whether `url` is a settings link the app opens.
bool settings_link_allowed(std::string_view url);

Outcome<void> open_legal(System& system, norvo_product::Product const& product,
                         norvo_local_api::OpenLegalParams const& p);
Outcome<void> open_settings(System& system, norvo_local_api::OpenSettingsParams const& p);
Outcome<norvo_local_api::answer::app::Asked> ask(System& system, PermissionPrompt& prompt,
                                                 norvo_local_api::AskParams const& p);
/// `copy` runs the host's setup copy for the agent.
Outcome<norvo_local_api::answer::app::Copied> copy_setup(
    norvo_local_api::CopySetupParams const& p,
    std::function<std::expected<void, std::string>(std::string_view)> const& copy);

}  // namespace norvo_app_host::ipc::app
