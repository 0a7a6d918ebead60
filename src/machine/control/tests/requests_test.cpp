#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing/temp_dir.hpp"
#include "json/parse.hpp"
#include "json/sorted_writer.hpp"
#include "machine/control/control.hpp"
#include "machine/control/tests/support/app_peer.hpp"
#include "machine/toolbox/testing/toolbox_fixture.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::control {
namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;

class Probes final : public StatusProbes {
public:
    boost::json::object fresh_permissions() override { return {}; }

    std::optional<boost::json::object> cached_permissions() override { return std::nullopt; }

    std::string machine() override { return "m"; }

    std::string session() override { return "s"; }

    std::optional<std::string> machine_kind() override { return std::nullopt; }

    void recheck_permissions() override {
        ++rechecks;
        if (explode) {
            throw std::runtime_error("probe exploded");
        }
    }

    std::atomic<int> rechecks{0};
    bool explode = false;
};

std::string sorted(boost::json::value const& v) {
    std::string out;
    norvo_json::Writer w(out);
    norvo_json::write_sorted(w, v);
    return out;
}

class FakeLocalTools final : public tools::LocalTools {
public:
    std::vector<norvo_wire::ToolInfo> announce() const override { return {}; }

    std::optional<ToolError> gate(norvo_wire::CapabilityRef const&) const override {
        return std::nullopt;
    }

    net::awaitable<std::expected<boost::json::value, ToolError>> call(norvo_wire::CapabilityRef,
                                                                      boost::json::value args,
                                                                      std::string,
                                                                      fs::path) const override {
        co_return args;
    }

    void mark_stale() const override {}

    std::optional<boost::json::value> listing() override {
        ++listings;
        return norvo_json::parse(
                   R"({"capabilities":[{"name":"tidy","state":"changed"}],"refused":[]})")
            .value();
    }

    struct Seen final : Shown {
        std::string print = "f00d";

        std::string const& fingerprint() const override { return print; }
    };

    std::expected<std::unique_ptr<Shown>, std::string> review(std::string_view name) override {
        if (name != "tidy") {
            return std::unexpected("no capability " + std::string(name));
        }
        return std::make_unique<Seen>();
    }

    std::expected<bool, std::string> approve(Shown const&) override {
        ++approvals;
        return true;
    }

    std::expected<bool, std::string> revoke(std::string_view) override { return false; }

    std::atomic<int> listings{0};
    std::atomic<int> approvals{0};
};

class RequestsTest : public ::testing::Test {
protected:
    ControlPtr make(ControlOptions options = {}) {
        options.wall_clock = [] { return std::uint64_t{1700000000}; };
        if (!options.presence) {
            options.presence = std::make_shared<presence::NoncePresence>(
                std::chrono::seconds{30}, presence::NoncePresence::Clock{},
                presence::NoncePresence::Random{}, polkit.ask());
        }
        return Control::with_options(dir(), "wss://s", "m", probes, std::move(options));
    }

    ControlPtr with_toolbox(ControlOptions options = {}) {
        options.toolbox = toolbox;
        return make(std::move(options));
    }

    fs::path dir() const { return fixture.machine(); }

    template <class F>
    auto run(F make_awaitable) {
        auto f = net::co_spawn(io, make_awaitable(), net::use_future);
        io.restart();
        io.run();
        return f.get();
    }

    OpResult call(ControlPtr const& control, std::string op, boost::json::value args = nullptr,
                  PeerFacts peer = PeerFacts{1000u, "socket", false}) {
        return run([&] { return control->handle(peer, op, args); });
    }

    /// `args` with a fresh presence nonce, for the signed app.
    OpResult gated(ControlPtr const& control, std::string op, boost::json::object args) {
        PeerFacts app = peer_testing::app_peer(1000u);
        auto challenge = call(control, "presence.challenge", nullptr, app);
        EXPECT_TRUE(challenge);
        args["presence"] = boost::json::object{{"nonce", challenge->as_object()["nonce"]}};
        last_args = args;
        return call(control, op, args, app);
    }

    peer_testing::FakePolkit polkit;
    testing::ToolboxFixture fixture;
    Toolbox toolbox = fixture.make();
    std::shared_ptr<Probes> probes = std::make_shared<Probes>();
    net::io_context io;
    boost::json::object last_args;
};

TEST_F(RequestsTest, CeilingApplyReadsThePatchAfterPresenceAndWritesNothingWhenRefused) {
    auto control = with_toolbox();
    auto ceiling_file = dir() / "ceiling.json";

    struct Case {
        boost::json::object args;
        std::string message;
    };

    std::vector<Case> const cases{
        {{}, R"(give `patch`: {"risks"?, "apps"?: {"allow"}})"},
        {{{"patch", boost::json::object{}}},
         "the patch changes nothing: give `risks` or `apps.allow`"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        auto refused = gated(control, "ceiling.apply", c.args);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, ErrorCode::bad_args);
        EXPECT_EQ(refused.error().message, c.message);
        EXPECT_FALSE(fs::exists(ceiling_file));
        // The nonce went with the refused request.
        auto again = call(control, "ceiling.apply", last_args, peer_testing::app_peer(1000u));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().code, ErrorCode::needs_presence);
    }
    auto unsigned_peer =
        call(control, "ceiling.apply", boost::json::object{{"patch", {{"risks", {"read"}}}}});
    ASSERT_FALSE(unsigned_peer);
    EXPECT_EQ(unsigned_peer.error().code, ErrorCode::needs_presence);
    EXPECT_EQ(probes->rechecks.load(), 0);
}

TEST_F(RequestsTest, CeilingApplyPutsTheCeilingInForceAndAnswersTheViewOfCeilingGet) {
    auto control = with_toolbox();
    auto events = control->subscribe();
    auto applied =
        gated(control, "ceiling.apply",
              {{"patch", {{"risks", {"read", "write"}}, {"apps", {{"allow", {"Notes"}}}}}}});
    ASSERT_TRUE(applied) << applied.error().message;
    auto view = call(control, "ceiling.get", nullptr, peer_testing::app_peer(1000u));
    ASSERT_TRUE(view);
    EXPECT_EQ(sorted(*applied), sorted(*view));
    EXPECT_EQ(sorted(applied->as_object()["risks"]), R"(["read","write"])");
    EXPECT_EQ(sorted(applied->as_object()["apps"].as_object()["allow"]), R"(["Notes"])");
    EXPECT_EQ(applied->as_object()["editable_here"], true);
    // In force in the toolbox, written to the file, rechecked and published once.
    EXPECT_EQ(norvo_tools::risk_names(toolbox.ceiling()->allowed),
              (boost::json::array{"read", "write"}));
    EXPECT_TRUE(fs::exists(dir() / "ceiling.json"));
    EXPECT_TRUE(fs::exists(dir() / "status.json"));
    EXPECT_EQ(probes->rechecks.load(), 1);
    int status_changes = 0;
    for (;;) {
        auto got = events.try_recv();
        if (std::holds_alternative<Empty>(got)) {
            break;
        }
        if (auto const* e = std::get_if<EventPtr>(&got);
            e && (*e)->event.event == "status.changed") {
            ++status_changes;
        }
    }
    EXPECT_EQ(status_changes, 1);
}

TEST_F(RequestsTest, CeilingApplyFailsOnABadFileAndIgnoresAFailedRecheck) {
    probes->explode = true;
    auto control = with_toolbox();
    std::ofstream(dir() / "ceiling.json") << "{not json";
    auto refused = gated(control, "ceiling.apply", {{"patch", {{"risks", {"read"}}}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::failed);
    EXPECT_NE(refused.error().message.find((dir() / "ceiling.json").string()), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(probes->rechecks.load(), 0);

    fs::remove(dir() / "ceiling.json");
    auto applied = gated(control, "ceiling.apply", {{"patch", {{"risks", {"read"}}}}});
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(probes->rechecks.load(), 1);
    EXPECT_EQ(sorted(applied->as_object()["risks"]), R"(["read"])");

    // Without a toolbox the file alone is changed, and the view reads it.
    auto bare = make();
    auto file_only = gated(bare, "ceiling.apply", {{"patch", {{"risks", {"read", "exec"}}}}});
    ASSERT_TRUE(file_only) << file_only.error().message;
    EXPECT_EQ(sorted(file_only->as_object()["risks"]), R"(["read","exec"])");
}

TEST_F(RequestsTest, ObservationsNeedThePrivateTransportAndATaskTable) {
    auto control = make();

    struct Case {
        PeerFacts peer;
        bool passes;
    };

    std::vector<Case> const cases{
        {{1000u, "socket", false}, true},
        {{std::nullopt, "socket", false}, false},
        {{std::nullopt, "named_pipe", false}, true},
        {{1000u, "named_pipe", false}, false},
        {{1000u, "tcp", true}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.peer.transport + (c.peer.uid ? " with uid" : " without uid"));
        EXPECT_EQ(private_transport(c.peer), c.passes);
        auto tasks = call(control, "tasks.snapshot", nullptr, c.peer);
        auto procs = call(control, "processes.snapshot", nullptr, c.peer);
        ASSERT_FALSE(tasks);
        ASSERT_FALSE(procs);
        if (c.passes) {
            EXPECT_EQ(tasks.error(),
                      (ToolError{ErrorCode::failed, "The local task table is unavailable.", {}}));
            EXPECT_EQ(procs.error(),
                      (ToolError{ErrorCode::failed, "The local task table is unavailable.", {}}));
        } else {
            EXPECT_EQ(tasks.error(),
                      (ToolError{ErrorCode::denied,
                                 "Task observations require the private local control transport.",
                                 {}}));
            EXPECT_EQ(
                procs.error(),
                (ToolError{ErrorCode::denied,
                           "Process observations require the private local control transport.",
                           {}}));
        }
    }
}

TEST_F(RequestsTest, TaskSnapshotShowsRecordedEndsAndKeepsTheFirstTable) {
    // The tables run on a pool of their own (the test's context only runs the requests), which
    // outlives the control object holding one.
    net::thread_pool pool{2};
    auto control = make();
    auto table = tasks::Tasks::create(pool.get_executor());
    auto other = tasks::Tasks::create(pool.get_executor());
    control->set_tasks(table);
    control->set_tasks(other);
    auto settle = [](auto done) {
        for (int i = 0; i < 2000 && !done(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    };

    auto empty = call(control, "tasks.snapshot");
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(sorted(*empty), R"({"pipe_supported":true,"rows":[],"terminal_supported":true})");

    auto ended = table.start_as(3, {"/bin/sh", "-c", "exit 3"}, std::nullopt, 80, 24, false);
    ASSERT_TRUE(ended);
    auto running = table.start_as(4, {"/bin/sleep", "30"}, std::nullopt, 80, 24, false);
    ASSERT_TRUE(running);
    ASSERT_TRUE(other.start_as(9, {"/bin/sh", "-c", "exit 0"}, std::nullopt, 80, 24, false));
    ASSERT_TRUE(settle([&] { return table.ending(3).has_value(); }));

    auto seen = call(control, "tasks.snapshot");
    ASSERT_TRUE(seen) << seen.error().message;
    auto want = fmt::format(
        R"({{"pipe_supported":true,"rows":[)"
        R"({{"code":null,"kind":"pty","pid":{},"signal":null,"state":"no_end_record","task":"4"}},)"
        R"({{"code":3,"kind":"pty","pid":{},"signal":null,"state":"end_recorded","task":"3"}}],)"
        R"("terminal_supported":true}})",
        *running, *ended);
    EXPECT_EQ(sorted(*seen), want);

    ASSERT_TRUE(table.stop(4));
    EXPECT_TRUE(settle([&] { return !table.is_running(4) && !other.is_running(9); }));
    pool.join();
}

TEST_F(RequestsTest, ProcessSnapshotWritesTheRowsAndMapsEachFailure) {
    std::optional<picture::local::ReadError> failure;
    std::vector<norvo_wire::TaskInfo> handed;
    ControlOptions options;
    options.processes = [&](std::vector<norvo_wire::TaskInfo> const& running)
        -> std::expected<picture::local::Snapshot, picture::local::ReadError> {
        handed = running;
        if (failure) {
            return std::unexpected(*failure);
        }
        return picture::local::Snapshot{
            {{41, "claude", 1700000000, "agent:claude-code"}, {42, "bash", std::nullopt, "shell"}},
            7};
    };
    auto control = make(std::move(options));
    auto table = tasks::Tasks::create(io.get_executor());
    control->set_tasks(table);
    auto listed = call(control, "processes.snapshot");
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(sorted(*listed),
              R"({"other_count":7,"rows":[)"
              R"({"name":"claude","origin":"agent:claude-code","pid":41,"started":1700000000},)"
              R"({"name":"bash","origin":"shell","pid":42,"started":null}]})");
    EXPECT_TRUE(handed.empty());

    using picture::local::ReadError;

    struct Case {
        ReadError error;
        ToolError want;
    };

    std::vector<Case> const cases{
        {ReadError::Busy, {ErrorCode::busy, "A local process read is already in progress.", {}}},
        {ReadError::Unavailable,
         {ErrorCode::failed, "Local process observations are unavailable.", {}}},
        {ReadError::UnknownUser,
         {ErrorCode::failed, "The process collector could not identify its local user.", {}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want.message);
        failure = c.error;
        auto refused = call(control, "processes.snapshot");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.want);
    }
}

TEST_F(RequestsTest, CapabilitiesWithoutLocalToolsAnswerTheEmptyListingAndRefuse) {
    auto control = make();
    auto listed = call(control, "capabilities.list");
    ASSERT_TRUE(listed);
    EXPECT_EQ(sorted(*listed), R"({"capabilities":[],"refused":[]})");
    auto approve = gated(control, "capabilities.approve", {{"name", "tidy"}, {"fingerprint", "x"}});
    ASSERT_FALSE(approve);
    EXPECT_EQ(approve.error(),
              (ToolError{ErrorCode::bad_args, "this machine keeps no capabilities", {}}));
    // Revoking needs no person at the machine.
    auto revoke = call(control, "capabilities.revoke", boost::json::object{{"name", "tidy"}});
    ASSERT_FALSE(revoke);
    EXPECT_EQ(revoke.error().message, "this machine keeps no capabilities");

    auto missing = gated(control, "capabilities.approve", {{"name", "tidy"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (ToolError{ErrorCode::bad_args, "give `fingerprint`", {}}));
    auto spent = call(control, "capabilities.approve", last_args, peer_testing::app_peer(1000u));
    ASSERT_FALSE(spent);
    EXPECT_EQ(spent.error().code, ErrorCode::needs_presence);
}

TEST_F(RequestsTest, CapabilitiesGoThroughTheToolboxLocalTools) {
    auto local = std::make_shared<FakeLocalTools>();
    ASSERT_TRUE(toolbox.set_local_tools(local));
    auto control = with_toolbox();
    auto listed = call(control, "capabilities.list");
    ASSERT_TRUE(listed);
    EXPECT_EQ(sorted(*listed),
              R"({"capabilities":[{"name":"tidy","state":"changed"}],"refused":[]})");
    EXPECT_EQ(local->listings.load(), 1);

    auto changed =
        gated(control, "capabilities.approve", {{"name", "tidy"}, {"fingerprint", "F00D"}});
    ASSERT_FALSE(changed);
    EXPECT_EQ(
        changed.error(),
        (ToolError{ErrorCode::bad_args, "tidy changed since it was shown; look at it again", {}}));
    auto unknown = gated(control, "capabilities.approve", {{"name", "x"}, {"fingerprint", "f00d"}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "no capability x");
    EXPECT_EQ(local->approvals.load(), 0);

    auto version = toolbox.ceiling_cell().version();
    auto approved =
        gated(control, "capabilities.approve", {{"name", "tidy"}, {"fingerprint", "f00d"}});
    ASSERT_TRUE(approved) << approved.error().message;
    EXPECT_EQ(sorted(*approved), R"({"approved":true})");
    EXPECT_EQ(toolbox.ceiling_cell().version(), version + 1);

    auto revoked = call(control, "capabilities.revoke", boost::json::object{{"name", "tidy"}});
    ASSERT_TRUE(revoked);
    EXPECT_EQ(sorted(*revoked), R"({"revoked":false})");
    EXPECT_EQ(toolbox.ceiling_cell().version(), version + 1);
}

TEST_F(RequestsTest, TheToolboxAndTheControlShareOnePermissionHub) {
    EXPECT_EQ(toolbox.permission_hub(), nullptr);
    auto control = Control::with_options(dir(), "wss://s", "laptop", nullptr,
                                         ControlOptions{.toolbox = toolbox});
    auto* hub = toolbox.permission_hub();
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(hub->machine(), "laptop");

    // A hub the toolbox already holds is kept and renamed.
    auto again = Control::with_options(dir(), "wss://s", "desk", nullptr,
                                       ControlOptions{.toolbox = toolbox});
    EXPECT_EQ(toolbox.permission_hub(), hub);
    EXPECT_EQ(hub->machine(), "desk");
    auto listed = call(again, "permissions.list");
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_TRUE(listed->as_object().contains("permissions"));
}

}  // namespace
}  // namespace norvo_machine::control
