#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/host/host.hpp"

namespace norvo_app_host::testing {

class FakePresence final : public Presence {
public:
    // A default-constructed expected<void> holds success, so presence is granted until a test
    // assigns an error.
    std::expected<void, std::string> answer{};
    std::vector<std::string> reasons;

    std::expected<void, std::string> ask(std::string_view reason, std::chrono::seconds) override {
        // The view is copied into a string, because the caller's text may be gone by the time the
        // test reads it.
        reasons.emplace_back(reason);
        return answer;
    }
};

class FakeViews final : public Views {
public:
    Headline headline(
        std::optional<norvo_local_api::answer::machine::StatusGet> const& status) override {
        // Only the presence of a status matters, not its contents: an empty optional gives the
        // grey headline, and a default-constructed status already gives the green one.
        return status ? Headline{"green", "Online"} : Headline{"grey", "Not running"};
    }

    std::string version_line(
        std::optional<norvo_local_api::answer::machine::StatusGet> const& status) override {
        return status ? "app 1 · machine 1" : "app 1";
    }
};

/// Logs each run; answers with `status` (or `start_failure` when set).
class FakeRunner final : public Runner {
public:
    struct Run {
        std::string program;
        std::vector<std::string> args;
        std::optional<std::string> input;
    };

    int status = 0;
    // Kept apart from `status` because a program that never started has no exit status: this one
    // comes back as the error, while a non-zero `status` is still a successful result.
    std::optional<std::string> start_failure;

    std::expected<int, std::string> run(std::string const& program,
                                        std::vector<std::string> const& args,
                                        std::optional<std::string> const& input) override {
        // The lock lets code under test call this from another thread while the test reads the log
        // through runs().
        std::lock_guard lock(mutex_);
        // Logged before the failure check, so an attempt that fails to start is still counted in
        // runs().
        runs_.push_back({program, args, input});
        if (start_failure) {
            return std::unexpected(*start_failure);
        }
        return status;
    }

    std::vector<Run> runs() const {
        // Returns a copy made under the lock, so the test can go through it while further runs are
        // added.
        std::lock_guard lock(mutex_);
        return runs_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Run> runs_;
};

/// A System over a real control client; the app-side operations record what they were asked.
class FakeSystem : public System {
public:
    explicit FakeSystem(std::string control_path) : control_(std::move(control_path)) {}

    // Public, like the fakes below, so a test can reach the concrete objects; the accessors return
    // references to these members, which are valid only as long as this FakeSystem lives.
    bridge::Control control_;
    FakePresence presence_;
    FakeViews views_;
    FakeRunner runner_;
    bool no_ask_ = false;
    std::vector<std::vector<std::string>> account_runs;
    // Account calls succeed with an empty JSON object unless a test puts another value or an error
    // here.
    Outcome<boost::json::value> account_answer = boost::json::value(boost::json::object{});
    int restarts = 0;

    bridge::Control& control() override { return control_; }

    Presence& presence() override { return presence_; }

    Views& views() override { return views_; }

    Runner& runner() override { return runner_; }

    bool no_ask() const override { return no_ask_; }

    Outcome<norvo_local_api::answer::app::AppShell> shell_info() override {
        // This always fails, so callers that need shell details take their error path.
        return std::unexpected(
            norvo_local_api::IpcError{norvo_local_api::IpcCode::failed, "no shell here", {}});
    }

    // Gives a default value each time; what save_star receives is dropped, so nothing saved can be
    // read back.
    norvo_local_api::answer::app::StarMemory star() override { return {}; }

    void save_star(norvo_local_api::answer::app::StarMemory const&) override {}

    Outcome<norvo_local_api::answer::update::UpdateStatus> update_status() override {
        return norvo_local_api::answer::update::UpdateStatus{};
    }

    bool signin_needed() override { return true; }

    std::vector<std::string> agents_for_menu() override { return {"claude"}; }

    std::optional<std::string> mcp_address() override { return "https://c.example/mcp"; }

    std::expected<void, std::string> open(std::string const&) override { return {}; }

    std::expected<void, std::string> open_page(norvo_local_api::PageAt) override { return {}; }

    std::expected<void, std::string> reveal(norvo_local_api::Reveal) override { return {}; }

    std::expected<norvo_local_api::answer::app::Restarted, std::string> restart_agent() override {
        // Only counts the request; no agent is touched, and the answer is the same each time.
        ++restarts;
        return norvo_local_api::answer::app::Restarted{"restarted"};
    }

    std::expected<void, std::string> copy_mcp() override { return {}; }

    void dismiss_banner() override {}

    void mark_onboarded() override {}

    std::string product_link(norvo_local_api::ProductLink) override { return "https://x"; }

    Outcome<boost::json::value> account(std::vector<std::string> const& args) override {
        // The arguments are stored before the answer is returned, so a call set up to fail is
        // recorded too.
        account_runs.push_back(args);
        return account_answer;
    }

    Outcome<boost::json::value> app_permissions() override { return boost::json::object{}; }

    Outcome<norvo_local_api::answer::app::AppAgreement> app_agreement() override {
        return norvo_local_api::answer::app::AppAgreement{};
    }

    Outcome<norvo_local_api::answer::app::Asked> ask(norvo_local_api::AskParams const&) override {
        return norvo_local_api::answer::app::Asked{};
    }

    Outcome<void> open_settings(norvo_local_api::OpenSettingsParams const&) override { return {}; }

    Outcome<norvo_local_api::answer::app::Copied> copy_setup(
        norvo_local_api::CopySetupParams const&) override {
        return norvo_local_api::answer::app::Copied{true};
    }

    Outcome<norvo_local_api::answer::app::Accepted> accept_agreement(
        norvo_local_api::AcceptParams const& p) override {
        // Echoes the version from the request, so a test can tell that its own value came through.
        return norvo_local_api::answer::app::Accepted{p.version};
    }

    Outcome<void> open_legal(norvo_local_api::OpenLegalParams const&) override { return {}; }
};

/// A dock with no sessions.
class EmptyDock final : public DockOps {
public:
    answer::DockPresets presets() override { return {}; }

    Outcome<norvo_local_api::answer::dock::DockOpened> open(
        norvo_local_api::DockOpenParams const&) override {
        // No session can be opened here, so this is an error rather than a made-up session id.
        return std::unexpected(
            norvo_local_api::IpcError{norvo_local_api::IpcCode::failed, "no dock", {}});
    }

    Outcome<void> write(norvo_local_api::DockWriteParams const&) override { return {}; }

    Outcome<void> copy_install(norvo_local_api::DockCopyInstallParams const&) override {
        return {};
    }

    Outcome<void> resize(std::uint32_t, std::uint16_t cols, std::uint16_t rows) override {
        // The size is noted first and the call then fails with no_session. One call such as
        // resize(1, 80, 24) therefore lets a test check both that (80, 24) arrived and that the
        // caller copes with an ended session.
        sizes.emplace_back(cols, rows);
        return std::unexpected(norvo_local_api::IpcError{
            norvo_local_api::IpcCode::no_session, "That session has ended.", {}});
    }

    void close(std::uint32_t) override {}

    std::vector<std::pair<std::uint16_t, std::uint16_t>> sizes;
};

}  // namespace norvo_app_host::testing
