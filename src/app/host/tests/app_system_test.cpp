#include "app/host/app_system.hpp"

#include <gtest/gtest.h>
#include <sstream>

#include <boost/json.hpp>

#include "app/host/dispatch.hpp"
#include "app/host/tests/support/fake_system.hpp"
#include "base/testing/temp_dir.hpp"
#include "buildinfo/build_values.hpp"

namespace norvo_app_host {
namespace {

namespace la = norvo_local_api;

class NoCommands final : public norvo_lifecycle::setup::CommandRunner {
public:
    std::expected<norvo_lifecycle::setup::CommandOutcome, std::string> run(
        std::string const&, std::vector<std::string> const&) const override {
        return std::unexpected(std::string("not here"));
    }
};

class NoPrompt final : public ipc::app::PermissionPrompt {
public:
    bool screen() override { return false; }

    bool accessibility() override { return false; }
};

struct World {
    norvo_base::testing::TempDir dir;
    testing::FakePresence presence;
    testing::FakeViews views;
    testing::FakeRunner runner;
    NoCommands commands;
    NoPrompt prompt;
    norvo_product::Product product;
    std::ostringstream errors;
    std::unique_ptr<AppSystem> system;
    testing::EmptyDock dock;

    World() {
        product.agreement.version = 2;
        auto cfg = dir / "cfg";
        auto tracker = std::make_shared<continuity::Tracker>(
            cfg / "app-state.json", continuity::Saved{}, "0.1.25", std::nullopt, errors);
        system = std::make_unique<AppSystem>(
            AppPaths{.config_dir = cfg,
                     .agents_dir = dir / "agents",
                     .owner_dir = dir / "owner",
                     .log = dir / "norvo.log",
                     .home = dir / "home",
                     .version = "0.1.25"},
            AppSeams{presence, views, runner, commands, prompt, product}, (dir / "c.sock").string(),
            tracker, false);
    }

    boost::json::value run(std::string_view method, boost::json::value params = nullptr) {
        auto call = la::Call::parse(method, params);
        EXPECT_TRUE(call);
        return boost::json::parse(ipc::dispatch(*system, dock, std::move(*call)).to_json());
    }
};

TEST(AppSystem, AgreementAcceptAndStar) {
    World w;
    EXPECT_EQ(w.run("app.agreement"),
              boost::json::parse(R"({"ok":{"accepted":false,"required":true,"version":2}})"));
    EXPECT_EQ(w.run("app.agreement.accept", boost::json::parse(R"({"version":1})")),
              boost::json::parse(R"({"err":{"code":"bad_args","message":"give `version`: 2"}})"));
    EXPECT_EQ(w.run("app.agreement").at("ok").at("accepted"), false);
    EXPECT_EQ(w.run("app.agreement.accept", boost::json::parse(R"({"version":2})")),
              boost::json::parse(R"({"ok":{"version":2}})"));
    EXPECT_EQ(w.run("app.agreement").at("ok").at("accepted"), true);

    EXPECT_EQ(w.run("app.star").at("ok").at("first"), nullptr);
    w.run(
        "app.star.save",
        boost::json::parse(
            R"({"first":3,"days":1,"last_day":null,"asks":0,"snoozed_until":null,"done":false})"));
    EXPECT_EQ(w.run("app.star").at("ok").at("first"), 3);
    EXPECT_EQ(continuity::load(w.dir / "cfg" / "app-state.json").star->first, 3u);
}

// The About page shows the build this program is, as the machine's status.get does.
TEST(AppSystem, TheShellNamesThisBuildsKindAndDirtiness) {
    World w;
    auto shell = w.run("app.shell").at("ok").as_object();
    auto const& build = norvo_buildinfo::BUILD;
    EXPECT_EQ(shell.at("kind").as_string(), norvo_buildinfo::kind_word(build)) << shell;
    EXPECT_EQ(shell.at("dirty").as_bool(), build.dirty) << shell;
    EXPECT_EQ(shell.at("commit").as_string(), build.commit) << shell;
}

TEST(AppSystem, OpenPageCarriesTheOwnerTokenAsAFragment) {
    World w;
    EXPECT_EQ(
        w.run("app.open_page", boost::json::parse(R"({"at":"connect"})")).at("err").at("code"),
        "failed");
    w.dir.write("cfg/machine.json", R"({"server":"wss://s.example/ws/machine"})");
    w.dir.write("owner/s.example.token", " tok \n");
    EXPECT_EQ(w.run("app.open_page", boost::json::parse(R"({"at":"connect"})")),
              boost::json::parse(R"({"ok":{}})"));
    auto runs = w.runner.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].program, "/usr/bin/xdg-open");
    EXPECT_EQ(runs[0].args,
              std::vector<std::string>{"https://s.example/sign-in?next=/m/all/agents/connect#tok"});
    EXPECT_EQ(w.run("app.signin.needed").at("ok").at("needed"), false);
    EXPECT_EQ(w.run("app.restart_agent").at("err").at("message"), "systemctl: not here");
}

}  // namespace
}  // namespace norvo_app_host
