#include "machine/service/preparation.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "lifecycle/instance_lock.hpp"
#include "machine/config/environment.hpp"
#include "machine/toolbox/testing/toolbox_fixture.hpp"
#include "observe/filter.hpp"
#include "observe/log.hpp"
#include "observe/logger.hpp"
#include "observe/sink.hpp"

namespace norvo_machine::service {
namespace {

class PreparationTest : public ::testing::Test {
protected:
    PreparationTest() {
        facts.dirs.config = fixture.machine();
        facts.dirs.canonical = fixture.machine();
        facts.home = fixture.home();
        facts.host = "testhost";
    }

    static identity::Identity make_identity() {
        std::array<std::byte, 32> a{}, b{}, c{};
        a.fill(std::byte{1});
        b.fill(std::byte{2});
        c.fill(std::byte{3});
        return identity::Identity::from_keys(
            norvo_keystore::Material(a), norvo_keystore::Material(b), norvo_keystore::Material(c));
    }

    std::expected<int, std::string> run(cli::Command::Run const& options) {
        return run_service(facts, identity, options,
                           Surroundings{.environment = environment, .err = err, .seams = {}});
    }

    void write(std::string const& name, std::string const& text) {
        std::ofstream(fixture.machine() / name) << text;
    }

    norvo_machine::testing::ToolboxFixture fixture;
    norvo_platform::Facts facts{};
    identity::Identity identity = make_identity();
    config::FixedEnvironment environment;
    std::ostringstream err;
};

TEST_F(PreparationTest, WithoutAServerTheMachineIsSignedOutAndNothingStarts) {
    auto status = run({});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(err.str(),
              "norvo: signed out, nothing to connect to. Sign in: norvo setup, or the NORVO app\n");
    EXPECT_FALSE(std::filesystem::exists(fixture.machine() / "machine.lock"));
}

TEST_F(PreparationTest, StartUpFailuresComeBackBeforeAnythingRuns) {
    struct Case {
        std::string name;
        std::string machine_json;
        std::string ceiling_json;
        std::optional<std::string> ca_file;
        std::string starts_with;
    };

    std::string const server =
        R"({"schema_version": 1, "server": "wss://a.norvo.test/ws/machine"})";
    std::vector<Case> cases{
        {"machine.json unreadable", "{", "", std::nullopt,
         (fixture.machine() / "machine.json").string() + ": "},
        {"a bad ceiling", server, R"({"off": 3})", std::nullopt, "ceiling: "},
        {"a certificate file without certificates", server, "", "empty.pem", "certificate file "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(fixture.machine() / "ceiling.json");
        write("machine.json", c.machine_json);
        if (!c.ceiling_json.empty()) {
            write("ceiling.json", c.ceiling_json);
        }
        cli::Command::Run options;
        if (c.ca_file) {
            write(*c.ca_file, "");
            options.ca_file = fixture.machine() / *c.ca_file;
        }
        auto status = run(options);
        ASSERT_FALSE(status);
        EXPECT_TRUE(status.error().starts_with(c.starts_with)) << status.error();
        EXPECT_FALSE(std::filesystem::exists(fixture.machine() / "machine.lock"));
    }
}

TEST_F(PreparationTest, TheServerOptionWinsOverTheFile) {
    // With --server and no machine.json the service starts; a busy lock ends it at once.
    auto held = norvo_lifecycle::InstanceLock::try_acquire(fixture.machine() / "machine.lock",
                                                           {.component = "machine", .pid = 1});
    ASSERT_TRUE(held);
    cli::Command::Run options;
    options.server = "wss://a.norvo.test/ws/machine";
    auto status = run(options);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(err.str(), "norvo: machine already running\n");
}

class StringSink final : public norvo_observe::Sink {
public:
    explicit StringSink(std::string& out) : out_(out) {}

    void write(std::string_view line) override { out_ += line; }

private:
    std::string& out_;
};

TEST_F(PreparationTest, AnIdentityWithoutACapabilitiesKeyRunsWithCapabilitiesOff) {
    std::string log;
    norvo_observe::detail::reset_for_test();
    norvo_observe::Config config;
    config.filter = *norvo_observe::Filter::parse("info");
    config.sink = std::make_unique<StringSink>(log);
    ASSERT_TRUE(norvo_observe::install(std::make_unique<norvo_observe::Logger>(std::move(config))));

    std::array<std::byte, 32> a{}, b{};
    a.fill(std::byte{1});
    b.fill(std::byte{2});
    identity = identity::Identity::from_keys(
        norvo_keystore::Material(a), norvo_keystore::Material(b),
        std::unexpected(std::string("capabilities.key is unreadable")));
    // The run goes past the watchers and ends where computer use is installed.
    Seams seams;
    seams.install_computer = [](Toolbox const&, std::filesystem::path const&,
                                norvo_platform::Facts const&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("stopped here"));
    };
    cli::Command::Run options;
    options.server = "wss://a.norvo.test/ws/machine";
    auto status = run_service(
        facts, identity, options,
        Surroundings{.environment = environment, .err = err, .seams = std::move(seams)});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "computer use: stopped here");
    std::string const warning =
        "no capabilities key: capabilities are off on this run error=\"capabilities.key is "
        "unreadable\"";
    auto at = log.find(warning);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, at + 1), std::string::npos);
    norvo_observe::detail::reset_for_test();
}

}  // namespace
}  // namespace norvo_machine::service
