/*
 * Puts the loop's stage calls on top of GTK windows that show the app's own web view. The
 * constructor builds a toolkit that makes pages on demand, a stage that uses it, and a watcher on
 * the "stage" topic of the control socket. The stage and the watcher report through `post`, while
 * the loop's calls come in through the methods and go straight to the stage.
 */
#include "app/gtk/stage.hpp"

#include <iostream>

#include "app/gtk/web_view.hpp"
#include "app/stage/ask.hpp"
#include "app/stage/gtk_toolkit.hpp"

namespace norvo_app::gtk {

namespace {

namespace msg = norvo_app_host::stage_msg;

/// A stage window's page: the app's own web view and its rules.
class StagePage final : public norvo_app_stage::PageView {
public:
    explicit StagePage(std::unique_ptr<WebView> view) : view_(std::move(view)) {}

    GtkWidget* widget() override { return view_->widget(); }

    // Success means only that the script was handed over; a failure inside the page is not
    // reported here.
    std::expected<void, std::string> run_script(std::string const& script) override {
        view_->run_script(script);
        return {};
    }

private:
    std::unique_ptr<WebView> view_;
};

}  // namespace

StageHost::StageHost(std::filesystem::path const& control_socket, assets::Table table,
                     norvo_app_stage::Post post,
                     std::function<void(std::string const&)> open_in_browser)
    : toolkit_(norvo_app_stage::make_gtk_toolkit(
          [table, open_in_browser](std::string const& url,
                                   std::function<void(std::string)> on_message)
              -> std::expected<std::unique_ptr<norvo_app_stage::PageView>, std::string> {
              // Runs later, when a page is wanted, so the closure holds its own copies of the
              // table and the browser callback.
              auto view = WebView::create(ViewSettings{
                  .table = table,
                  .start = url,
                  .on_message =
                      [on_message](std::string_view posted) { on_message(std::string(posted)); },
                  .open_in_browser = open_in_browser});
              if (!view) {
                  return std::unexpected(view.error());
              }
              return std::make_unique<StagePage>(std::move(*view));
          })) {
    // Copies `post`, which the watcher's listener below still needs and takes by move. The toolkit
    // is built first because the seams are given a reference to it.
    auto seams = norvo_app_stage::production_seams(control_socket.string(), *toolkit_, post);
    seams.err = &std::cerr;
    stage_ = std::make_unique<norvo_app_stage::Stage>(std::move(seams));
    prompts_.emplace(norvo_app_host::bridge::Watcher::start(
        control_socket.string(), {"stage"},
        std::make_shared<norvo_app_host::bridge::Callback const>(
            norvo_app_stage::ask::listen(std::move(post)))));
}

StageHost::~StageHost() = default;

void StageHost::end(shell::loop::StageEnd how) {
    switch (how) {
        case shell::loop::StageEnd::closed:
            stage_->end(msg::StageEnd::closed());
            return;
        case shell::loop::StageEnd::paused:
            stage_->end({msg::StageEnd::Kind::paused, {}});
            return;
        case shell::loop::StageEnd::timeout:
            stage_->end({msg::StageEnd::Kind::timeout, {}});
            return;
    }
}

void StageHost::set_machine(std::optional<std::string> name) {
    stage_->set_machine_label(std::move(name));
}

void StageHost::rehearse() { stage_->handle(msg::Rehearse{}); }

// Works as a pair with `wake`: the caller waits until this time, then passes the current time in
// to expire what is due.
std::optional<std::chrono::steady_clock::time_point> StageHost::deadline() const {
    return stage_->deadline();
}

void StageHost::wake(std::chrono::steady_clock::time_point now) { stage_->expire(now); }

void StageHost::handle(norvo_app_host::StageMsg m) { stage_->handle(std::move(m)); }

}  // namespace norvo_app::gtk
