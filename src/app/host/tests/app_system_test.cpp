#include "app/host/app_system.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>

#include <boost/json.hpp>

#include "app/host/dispatch.hpp"
#include "app/host/tests/support/fake_peer.hpp"
#include "app/host/tests/support/fake_system.hpp"
#include "base/testing/temp_dir.hpp"
#include "buildinfo/build_values.hpp"

namespace norvo_app_host {
namespace {

namespace la = norvo_local_api;

// Fails each command with one fixed text, which a test can then recognise inside the app's own
// error message.
class NoCommands final : public norvo_lifecycle::setup::CommandRunner {
public:
    std::expected<norvo_lifecycle::setup::CommandOutcome, std::string> run(
        std::string const&, std::vector<std::string> const&) const override {
        return std::unexpected(std::string("not here"));
    }
};

// systemd's answer about the machine's unit: active, inactive, or no systemctl at all.
class UnitState final : public norvo_lifecycle::setup::CommandRunner {
public:
    // Empty means systemctl cannot be run at all, which is a different answer from false, where it
    // runs and reports an inactive unit.
    std::optional<bool> active;

    std::expected<norvo_lifecycle::setup::CommandOutcome, std::string> run(
        std::string const& program, std::vector<std::string> const& args) const override {
        // The whole argument list is compared, so another program, another unit or another
        // argument order gets an error and never a unit state.
        if (!active || program != "systemctl" ||
            args != std::vector<std::string>{"--user", "is-active", "--quiet",
                                             "norvo-machine.service"}) {
            return std::unexpected(std::string("not here"));
        }
        // `systemctl is-active` exits with 0 for an active unit and with 3 for an inactive one.
        return norvo_lifecycle::setup::CommandOutcome{.exit_code = *active ? 0 : 3};
    }
};

class NoPrompt final : public ipc::app::PermissionPrompt {
public:
    bool screen() override { return false; }

    bool accessibility() override { return false; }
};

// Member order matters here. `system` is declared after the objects passed to it, and members are
// destroyed in reverse order, so it goes away before the fakes it was built with.
struct World {
    norvo_base::testing::TempDir dir;
    testing::FakePresence presence;
    testing::FakeViews views;
    testing::FakeRunner runner;
    NoCommands no_commands;
    // Held by reference: a runner passed in by a test must outlive the World, so tests declare it
    // first.
    norvo_lifecycle::setup::CommandRunner const& commands;
    NoPrompt prompt;
    norvo_product::Product product;
    std::ostringstream errors;
    std::unique_ptr<AppSystem> system;
    testing::EmptyDock dock;

    World() : World(no_commands) {}

    explicit World(norvo_lifecycle::setup::CommandRunner const& commands) : commands(commands) {
        // The agreement test relies on this number: accepting version 1 is refused and accepting
        // version 2 succeeds.
        product.agreement.version = 2;
        auto cfg = dir / "cfg";
        // Starts from an empty Saved, so no agreement is accepted and no star is remembered at
        // first. Saves go to cfg/app-state.json, which tests can load to see what reached the
        // disk.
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

    // Goes the way of a real call: the method and params are parsed into a typed Call, dispatched
    // and serialized. Parsing the answer again lets tests compare values without caring about key
    // order or spacing. A method or params that Call::parse refuses fail the test here.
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
    // The product asks for version 2, so version 1 is refused with the expected number in the
    // message. The read that follows shows the refusal recorded nothing.
    EXPECT_EQ(w.run("app.agreement.accept", boost::json::parse(R"({"version":1})")),
              boost::json::parse(R"({"err":{"code":"bad_args","message":"give `version`: 2"}})"));
    EXPECT_EQ(w.run("app.agreement").at("ok").at("accepted"), false);
    EXPECT_EQ(w.run("app.agreement.accept", boost::json::parse(R"({"version":2})")),
              boost::json::parse(R"({"ok":{"version":2}})"));
    EXPECT_EQ(w.run("app.agreement").at("ok").at("accepted"), true);

    // Before the first save the field is present and null.
    EXPECT_EQ(w.run("app.star").at("ok").at("first"), nullptr);
    w.run(
        "app.star.save",
        boost::json::parse(
            R"({"first":3,"days":1,"last_day":null,"asks":0,"snoozed_until":null,"done":false})"));
    EXPECT_EQ(w.run("app.star").at("ok").at("first"), 3);
    // Loads the file itself, so this proves the star was written to disk and not just kept in the
    // tracker's memory.
    EXPECT_EQ(continuity::load(w.dir / "cfg" / "app-state.json").star->first, 3u);
}

// The About page shows the build this program is, as the machine's status.get does.
TEST(AppSystem, TheShellNamesThisBuildsKindAndDirtiness) {
    World w;
    auto shell = w.run("app.shell").at("ok").as_object();
    auto const& build = norvo_buildinfo::BUILD;
    // Compares with the values built into this test program, not with literals, so the test holds
    // for a release or a dirty build alike.
    EXPECT_EQ(shell.at("kind").as_string(), norvo_buildinfo::kind_word(build)) << shell;
    EXPECT_EQ(shell.at("dirty").as_bool(), build.dirty) << shell;
    EXPECT_EQ(shell.at("commit").as_string(), build.commit) << shell;
}

// The About page's "Machine program" follows what answers on the control socket, and falls
// back on the unit's state only when nothing does (a machine started by hand, or one whose unit
// is still starting it).
TEST(AppSystem, TheMachineRunsWhenItAnswersWhateverItsUnitSays) {
    struct Case {
        std::optional<bool> unit_active;
        bool answers;
        bool running;
    };

    // In the first three cases the socket answers, so the machine runs whether the unit is
    // inactive, unknown or active. In the last three the socket is silent, and then only an active
    // unit counts as running.
    for (auto const& c :
         {Case{false, true, true}, Case{std::nullopt, true, true}, Case{true, true, true},
          Case{true, false, true}, Case{false, false, false}, Case{std::nullopt, false, false}}) {
        // Declared before the World, which keeps a reference to it.
        UnitState unit;
        unit.active = c.unit_active;
        World w(unit);
        std::unique_ptr<testing::FakePeer> peer;
        // Without a peer nothing listens at c.sock, which is the silent case.
        if (c.answers) {
            peer = std::make_unique<testing::FakePeer>((w.dir / "c.sock").string(),
                                                       testing::FakePeer::answer_ok);
        }
        auto shell = w.run("app.shell").at("ok");
        EXPECT_EQ(shell.at("machine_running"), c.running)
            << "unit " << (c.unit_active ? (*c.unit_active ? "active" : "inactive") : "unknown")
            << ", socket " << (c.answers ? "answers" : "silent");
        if (c.answers) {
            auto seen = peer->seen();
            // Shows that the verdict came from asking over the socket. The search covers the whole
            // list because a hello precedes the real request.
            EXPECT_TRUE(std::ranges::any_of(
                seen, [](testing::Seen const& s) { return s.request.at("op") == "status.get"; }));
        }
    }
}

// A machine that answers with an error still answers: it runs.
TEST(AppSystem, AMachineThatRefusesStillRuns) {
    World w;
    testing::FakePeer peer((w.dir / "c.sock").string(), [](testing::Seen const& s) {
        auto id = static_cast<std::uint64_t>(s.request.at("id").as_int64());
        // The hello has to succeed, so that the error arrives on a working connection as the
        // answer to the later request.
        if (s.request.at("op") == "hello") {
            return testing::Act{{testing::FakePeer::ok(id)}};
        }
        boost::json::object reply{
            {"id", id},
            {"err", boost::json::object{{"code", "internal"}, {"message", "status failed"}}}};
        return testing::Act{{boost::json::serialize(reply)}};
    });
    EXPECT_EQ(w.run("app.shell").at("ok").at("machine_running"), true);
}

TEST(AppSystem, OpenPageCarriesTheOwnerTokenAsAFragment) {
    World w;
    // No machine.json exists yet, so there is no server address to build a page from. The single
    // run counted below shows that this failed call started no program.
    EXPECT_EQ(
        w.run("app.open_page", boost::json::parse(R"({"at":"connect"})")).at("err").at("code"),
        "failed");
    // The host of this address is used twice: it names the token file, s.example.token, and it
    // becomes the host of the page that is opened.
    w.dir.write("cfg/machine.json", R"({"server":"wss://s.example/ws/machine"})");
    // The blanks and the newline must be trimmed: the link below ends in exactly `#tok`.
    w.dir.write("owner/s.example.token", " tok \n");
    EXPECT_EQ(w.run("app.open_page", boost::json::parse(R"({"at":"connect"})")),
              boost::json::parse(R"({"ok":{}})"));
    auto runs = w.runner.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].program, "/usr/bin/xdg-open");
    // The token follows the `#` because browsers do not send the fragment of an address to the
    // server.
    EXPECT_EQ(runs[0].args,
              std::vector<std::string>{"https://s.example/sign-in?next=/m/all/agents/connect#tok"});
    EXPECT_EQ(w.run("app.signin.needed").at("ok").at("needed"), false);
    // The runner's own text, with the name of the program that could not be run put in front.
    EXPECT_EQ(w.run("app.restart_agent").at("err").at("message"), "systemctl: not here");
}

}  // namespace
}  // namespace norvo_app_host
