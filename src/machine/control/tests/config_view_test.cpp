/*
 * Sends requests through Control::handle() and compares chosen members of the answer, written as
 * sorted JSON, with what a machine.json, an environment and a platform profile should lead to.
 * Environment and profile are injected through ControlOptions, so the results do not depend on the
 * computer running the tests. Each request is spawned on a local io_context, which is run until
 * the answer is ready. One test sends two different requests over the same broken file, because
 * one must fail and the other must still answer.
 */
#include <fstream>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing/temp_dir.hpp"
#include "json/sorted_writer.hpp"
#include "machine/control/control.hpp"

namespace norvo_machine::control {
namespace {

namespace net = boost::asio;

// Gives an empty answer to every probe, so the values compared below have to come from the file,
// the environment, the profile or the arguments of with_options.
class NoProbes final : public StatusProbes {
public:
    boost::json::object fresh_permissions() override { return {}; }

    std::optional<boost::json::object> cached_permissions() override { return std::nullopt; }

    std::string machine() override { return ""; }

    std::string session() override { return ""; }

    std::optional<std::string> machine_kind() override { return std::nullopt; }
};

// Members are written in sorted order, so the text can be compared whatever order the object was
// filled in.
std::string text_of(boost::json::value const& v) {
    std::string out;
    norvo_json::Writer w(out);
    norvo_json::write_sorted(w, v);
    return out;
}

// The GUI and the interactive session are set to available for every platform, which leaves the
// system's name and its service manager as the only differences between cases.
config::PlatformProfile profile(std::string os, config::ServiceManagerKind manager) {
    config::PlatformProfile p;
    p.os = std::move(os);
    p.architecture = "x86_64";
    p.gui_supported = config::CapabilityState::available;
    p.interactive_session = config::CapabilityState::available;
    p.service_manager = manager;
    return p;
}

struct ConfigCase {
    // Becomes part of the test's name, so it must be unique in the suite and made of letters,
    // digits or underscores.
    std::string name;
    std::optional<std::string> file;  // machine.json's text, none for no file
    std::map<std::string, std::string, std::less<>> env;
    config::PlatformProfile platform;
    // Members of the answer, as sorted JSON; "err:" and the message for a failure.
    std::vector<std::pair<std::string, std::string>> expected;
};

class ConfigGetTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigGetTest, Answers) {
    auto const& c = GetParam();
    norvo_base::testing::TempDir dir;
    if (c.file) {
        std::ofstream(dir / "machine.json") << *c.file;
    }
    config::FixedEnvironment env(c.env);
    ControlOptions options;
    // Only a pointer is stored. `env` is declared before `control` and so outlives it.
    options.environment = &env;
    auto platform = c.platform;
    options.profile = [platform] { return platform; };
    auto control = Control::with_options(dir.path(), "wss://s", "m", std::make_shared<NoProbes>(),
                                         std::move(options));
    net::io_context io;
    // Nothing of the request runs until io.run(), which returns once no work is left; the future
    // is then ready and get() does not block.
    auto f =
        net::co_spawn(io, control->handle(PeerFacts{}, "config.get", nullptr), net::use_future);
    io.run();
    auto r = f.get();
    for (auto const& [key, want] : c.expected) {
        SCOPED_TRACE(key);
        if (key == "err") {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, norvo_tools::ErrorCode::failed);
            EXPECT_EQ(r.error().message, want);
            // A failed result holds no value, so the path walk below must be skipped.
            continue;
        }
        ASSERT_TRUE(r) << r.error().message;
        boost::json::value const* v = &*r;
        std::string_view path = key;
        // Follows a dotted path one member at a time: "provenance.service.manager" visits
        // `provenance`, then `service`, then `manager`, and the empty rest ends the loop. at()
        // throws when a member is absent, which fails the test.
        while (!path.empty()) {
            auto dot = path.find('.');
            v = &v->as_object().at(path.substr(0, dot));
            path = dot == std::string_view::npos ? "" : path.substr(dot + 1);
        }
        EXPECT_EQ(text_of(*v), want);
    }
}

// Sharing these two profiles lets SystemdAskedOnLinux and SystemdAskedOnAMac use the same
// environment, so the platform alone turns "selected" into "mismatch".
auto const linux_profile = profile("linux", config::ServiceManagerKind::systemd);
auto const mac_profile = profile("macos", config::ServiceManagerKind::launchd);

// A path that stops at an object, such as provenance.service, compares all its members at once,
// while a longer path picks out one. The Legacy text has no schema_version: it is read as
// "legacy", asks for migration and still yields its install code. An unsupported value in the
// environment fails the whole request.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigGetTest,
    ::testing::Values(
        ConfigCase{"NoFile",
                   std::nullopt,
                   {},
                   linux_profile,
                   {{"file_origin", R"("default")"},
                    {"needs_migration", "false"},
                    {"effective.server", R"("wss://s")"},
                    {"provenance.service", R"({"manager":"default","scope":"default"})"}}},
        ConfigCase{"Legacy",
                   R"({"server":"wss://x","install_code":"abc"})",
                   {},
                   linux_profile,
                   {{"file_origin", R"("legacy")"},
                    {"provenance.file", R"("legacy")"},
                    {"needs_migration", "true"},
                    {"machine.install_code", R"("abc")"}}},
        ConfigCase{"SystemdAskedOnLinux",
                   std::nullopt,
                   {{"NORVO_SERVICE_MANAGER", "systemd"}},
                   linux_profile,
                   {{"provenance.service.manager", R"("environment")"},
                    {"startup_resolution.selected_service_manager", R"("systemd")"},
                    {"startup_resolution.service_resolution.state", R"("selected")"}}},
        ConfigCase{"SystemdAskedOnAMac",
                   std::nullopt,
                   {{"NORVO_SERVICE_MANAGER", "systemd"}},
                   mac_profile,
                   {{"startup_resolution.service_resolution.state", R"("mismatch")"},
                    {"startup_resolution.service_resolution.requested_manager", R"("systemd")"}}},
        ConfigCase{"AutoOnLinuxIsSystemd",
                   std::nullopt,
                   {},
                   linux_profile,
                   {{"startup_resolution.selected_service_manager", R"("systemd")"}}},
        ConfigCase{"BadEnvironment",
                   std::nullopt,
                   {{"NORVO_SERVICE_MANAGER", "upstart"}},
                   linux_profile,
                   {{"err", "NORVO_SERVICE_MANAGER has unsupported value `upstart`"}}}),
    [](auto const& info) { return info.param.name; });

TEST(ConfigGet, ABrokenFileFailsConfigGetButNotStatusGet) {
    norvo_base::testing::TempDir dir;
    // An unfinished object, so the file exists but cannot be parsed.
    std::ofstream(dir / "machine.json") << "{";
    config::FixedEnvironment env;
    ControlOptions options;
    options.environment = &env;
    options.profile = [] { return linux_profile; };
    auto control = Control::with_options(dir.path(), "wss://s", "m", std::make_shared<NoProbes>(),
                                         std::move(options));
    net::io_context io;
    // Both requests are spawned before the context runs, so they are served over the same folder
    // and the same broken file.
    auto config =
        net::co_spawn(io, control->handle(PeerFacts{}, "config.get", nullptr), net::use_future);
    auto status =
        net::co_spawn(io, control->handle(PeerFacts{}, "status.get", nullptr), net::use_future);
    io.run();
    auto c = config.get();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, norvo_tools::ErrorCode::failed);
    // The message has to begin with the file's full path; the parser's own words after it are left
    // open.
    EXPECT_TRUE(c.error().message.starts_with((dir / "machine.json").string() + ": "));
    auto s = status.get();
    ASSERT_TRUE(s);
    auto& o = s->as_object();
    // status.get reports the broken file as the state "invalid" inside a successful answer. The
    // platform is still filled in, since it comes from the profile and not from the file.
    EXPECT_EQ(o.at("startup_resolution").as_object().at("state"), "invalid");
    EXPECT_EQ(o.at("startup_file_origin"), "invalid");
    EXPECT_EQ(o.at("startup_needs_migration"), false);
    EXPECT_EQ(o.at("platform").as_object().at("os"), "linux");
}

}  // namespace
}  // namespace norvo_machine::control
