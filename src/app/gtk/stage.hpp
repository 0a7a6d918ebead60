#pragma once

#include <filesystem>
#include <memory>
#include <span>

#include "app/assets/respond.hpp"
#include "app/host/bridge.hpp"
#include "app/shell/loop.hpp"
#include "app/stage/stage.hpp"

/// The stage on GTK: the loop's stage interface over the overlay, its windows' web views serving
/// the same embedded front end, and the watch of the machine's prompts.
namespace norvo_app::gtk {

class StageHost final : public shell::loop::Stage {
public:
    /// `post` hands a stage message to the loop; `open_in_browser` takes the web addresses a stage
    /// page asks for.
    StageHost(std::filesystem::path const& control_socket, assets::Table table,
              norvo_app_stage::Post post, std::function<void(std::string const&)> open_in_browser);
    ~StageHost() override;

    bool open() const override { return stage_->is_open(); }

    void end(shell::loop::StageEnd how) override;
    void set_machine(std::optional<std::string> name) override;
    void rehearse() override;
    std::optional<std::chrono::steady_clock::time_point> deadline() const override;
    void wake(std::chrono::steady_clock::time_point now) override;
    void handle(norvo_app_host::StageMsg msg) override;

private:
    std::unique_ptr<norvo_app_stage::Toolkit> toolkit_;
    std::unique_ptr<norvo_app_stage::Stage> stage_;
    std::optional<norvo_app_host::bridge::Watcher> prompts_;
};

}  // namespace norvo_app::gtk
