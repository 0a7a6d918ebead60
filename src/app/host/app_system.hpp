/*
 * Declares the concrete `System` the app works with, together with the two bundles it is built
 * from. `AppPaths` is copied or moved in and holds plain values, while `AppSeams` holds references
 * to objects owned elsewhere. The object itself owns the control client and shares the tracker.
 * The simple overrides hand out these parts, and the others combine them into operations.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/host/continuity.hpp"
#include "app/host/host.hpp"
#include "app/host/prompts.hpp"
#include "lifecycle/systemctl.hpp"
#include "product/product.hpp"

namespace norvo_app_host {

/// Where the app works and what it knows of itself, fixed at start-up.
struct AppPaths {
    std::filesystem::path config_dir;
    // Goes along with `config_dir` to the account program, where false puts "--config-dir" and the
    // folder before the other arguments.
    bool default_config_dir = true;
    std::filesystem::path agents_dir;
    // Holds the owner tokens, one file per server host, named as the host followed by ".token".
    std::filesystem::path owner_dir;
    std::filesystem::path log;
    // Without a home the account program cannot be located, and account calls end as
    // `not_installed`.
    std::optional<std::filesystem::path> home;
    std::optional<std::filesystem::path> executable;
    std::string version;
};

/// The parts of the app the System reaches through seams.
struct AppSeams {
    // References throughout, so each object must outlive the `AppSystem` that gets this struct.
    // They also make the struct impossible to reassign.
    Presence& presence;
    Views& views;
    Runner& runner;
    norvo_lifecycle::setup::CommandRunner const& commands;
    ipc::app::PermissionPrompt& prompt;
    norvo_product::Product const& product;
};

/// The app's one System: its folders, the control client, the remembered state and the
/// operations on the computer itself.
class AppSystem final : public System {
public:
    AppSystem(AppPaths paths, AppSeams seams, std::string control_path,
              std::shared_ptr<continuity::Tracker> tracker, bool no_ask);

    // May be called while another thread is in `shell_info`, because the text is swapped under its
    // mutex.
    void set_helper(std::string line);
    // Passing no value clears the note, and the next `shell_info` then reports none.
    void set_cli_note(std::optional<std::string> note);

    // The reference stays valid as long as this object lives, since `tracker_` shares ownership.
    // The constructor needs a non-null tracker, which is dereferenced without a check.
    continuity::Tracker& tracker() { return *tracker_; }

    // The same client serves `answers()`, so callers share one connection and wait for each
    // other's calls.
    bridge::Control& control() override { return control_; }

    Presence& presence() override { return seams_.presence; }

    Views& views() override { return seams_.views; }

    Runner& runner() override { return seams_.runner; }

    bool no_ask() const override { return no_ask_; }

    Outcome<norvo_local_api::answer::app::AppShell> shell_info() override;
    norvo_local_api::answer::app::StarMemory star() override;
    void save_star(norvo_local_api::answer::app::StarMemory const& star) override;
    Outcome<norvo_local_api::answer::update::UpdateStatus> update_status() override;
    bool signin_needed() override;
    std::vector<std::string> agents_for_menu() override;
    std::optional<std::string> mcp_address() override;
    std::expected<void, std::string> open(std::string const& address) override;
    std::expected<void, std::string> open_page(norvo_local_api::PageAt at) override;
    std::expected<void, std::string> reveal(norvo_local_api::Reveal what) override;
    std::expected<norvo_local_api::answer::app::Restarted, std::string> restart_agent() override;
    std::expected<void, std::string> copy_mcp() override;
    void dismiss_banner() override;
    void mark_onboarded() override;
    std::string product_link(norvo_local_api::ProductLink which) override;
    Outcome<boost::json::value> account(std::vector<std::string> const& args) override;
    Outcome<boost::json::value> app_permissions() override;
    Outcome<norvo_local_api::answer::app::AppAgreement> app_agreement() override;
    Outcome<norvo_local_api::answer::app::Asked> ask(norvo_local_api::AskParams const& p) override;
    Outcome<void> open_settings(norvo_local_api::OpenSettingsParams const& p) override;
    Outcome<norvo_local_api::answer::app::Copied> copy_setup(
        norvo_local_api::CopySetupParams const& p) override;
    Outcome<norvo_local_api::answer::app::Accepted> accept_agreement(
        norvo_local_api::AcceptParams const& p) override;
    Outcome<void> open_legal(norvo_local_api::OpenLegalParams const& p) override;

private:
    std::string artifact() const;
    // Makes a real call over the control socket, so it can block until that call's timeout.
    bool answers();

    AppPaths paths_;
    AppSeams seams_;
    bridge::Control control_;
    std::shared_ptr<continuity::Tracker> tracker_;
    bool no_ask_;
    // Guards `helper_` alone. The note has a separate mutex, and `shell_info` takes the two one
    // after the other, not nested.
    std::mutex helper_mutex_;
    // What `shell_info` reports until `set_helper` is called for the first time.
    std::string helper_ = "not started";
    std::mutex note_mutex_;
    std::optional<std::string> cli_note_;
};

}  // namespace norvo_app_host
