#include "machine/computer/install.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include <boost/json/parse.hpp>

#include "computer/helper_client.hpp"
#include "computer/tests/support/fake_backend.hpp"
#include "computer/tests/support/fake_helper.hpp"
#include "machine/toolbox/testing/toolbox_fixture.hpp"
#include "machine/tools/computer/computer_arms.hpp"

namespace norvo_machine::computer {
namespace {

using norvo_computer::testing::FakeBackend;
using norvo_computer::testing::FakeHelper;
using norvo_computer::testing::Step;
using norvo_tools::ErrorCode;

class InstallTest : public ::testing::Test {
protected:
    norvo_machine::testing::ToolboxFixture fx_;

    void write_ceiling(std::string_view text) {
        std::ofstream(fx_.machine() / "ceiling.json") << text;
    }
};

TEST_F(InstallTest, LoadAppsReadsOnlyTheAppsKeyOfAnObject) {
    auto missing = load_apps(fx_.machine());
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, norvo_computer::AppsPolicy{});

    struct Case {
        std::string_view text;
        std::size_t allow, deny;
    };

    for (auto c : {Case{"{}", 0, 0}, Case{R"({"roots":["~"],"x":[1]})", 0, 0},
                   Case{R"({"apps":{"allow":["Safari"]}})", 1, 0},
                   Case{R"({"apps":[["a","b"],["c"]]})", 2, 1}}) {
        SCOPED_TRACE(c.text);
        write_ceiling(c.text);
        auto p = load_apps(fx_.machine());
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(p->allow.size(), c.allow);
        EXPECT_EQ(p->deny.size(), c.deny);
    }
    auto const file = (fx_.machine() / "ceiling.json").string();
    for (std::string_view bad : {"", "  \n", R"({"apps":{},"apps":{}})", R"({"apps":"all"})",
                                 R"({"apps":{"allow":[],"allow":[]}})", "[]"}) {
        SCOPED_TRACE(bad);
        write_ceiling(bad);
        auto p = load_apps(fx_.machine());
        ASSERT_FALSE(p);
        EXPECT_TRUE(p.error().starts_with(file + ": ")) << p.error();
    }
    write_ceiling(R"({"apps":{},"apps":{}})");
    EXPECT_NE(load_apps(fx_.machine()).error().find("duplicate field `apps`"), std::string::npos);
}

TEST_F(InstallTest, WithoutAConfigFolderNothingIsInstalledAndTheToolsSaySo) {
    auto toolbox = fx_.make();
    norvo_platform::Facts facts;
    auto r = install(toolbox, {}, facts);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(toolbox.has_computer());
    for (auto tool : {"screen_info", "screen_capture", "window_list", "ui_snapshot", "ui_wait",
                      "app_open", "ui_act", "pointer_click", "pointer_move", "pointer_drag",
                      "pointer_scroll", "key_press", "text_type", "control_release"}) {
        SCOPED_TRACE(tool);
        auto ran = fx_.wait(tools::computer::computer_arm(toolbox, tool, "{not json", false));
        ASSERT_TRUE(ran);
        ASSERT_FALSE(*ran);
        EXPECT_EQ(ran->error().code, ErrorCode::unknown_tool);
        EXPECT_EQ(ran->error().message, "this machine has no screen or input backend");
    }
}

TEST_F(InstallTest, AHelperAbsentAtStartIsReachedLater) {
    norvo_base::testing::TempDir canonical;
    auto backend = make_backend(canonical.path());
    ASSERT_TRUE(backend);
    EXPECT_EQ((*backend)->name(), "x11");
    FakeHelper helper(canonical / "helper.sock");
    norvo_computer::helper::proto::reply::Probe p;
    p.probe.permissions = {"granted", "granted"};
    helper.push(Step::reply(p));
    auto probe = (*backend)->probe();
    ASSERT_TRUE(probe) << probe.error().message;
    EXPECT_EQ(helper.requests().front(), R"({"op":"probe"})");
}

TEST_F(InstallTest, TheHubRewritesAMissingPermissionAndTheArmsRunTheOperations) {
    auto toolbox = fx_.make();
    auto backend = std::make_shared<FakeBackend>();
    backend->probe_value.displays.push_back({1, "main", 100, 100, 1.0, 0, 0, true});
    backend->probe_value.frontmost_app = "Safari";
    backend->probe_value.permissions = {"granted", "denied"};
    backend->asks = false;
    auto r = install_for(toolbox, fx_.machine(), backend, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    ASSERT_NE(toolbox.permission_hub(), nullptr);

    auto key =
        fx_.wait(tools::computer::computer_arm(toolbox, "key_press", R"({"key":"a"})", false));
    ASSERT_TRUE(key);
    ASSERT_FALSE(*key);
    EXPECT_EQ(key->error().code, ErrorCode::permission_missing);
    EXPECT_NE(key->error().message,
              "accessibility is not granted to norvo on this machine: a person has to grant it "
              "there");

    auto info = fx_.wait(tools::computer::computer_arm(toolbox, "screen_info", "", false));
    ASSERT_TRUE(info);
    ASSERT_TRUE(*info) << (*info).error().message;
    EXPECT_EQ((**info).at("backend").as_string(), "x11");

    auto release = fx_.wait(tools::computer::computer_arm(toolbox, "control_release", "[]", false));
    ASSERT_TRUE(release && *release);
    EXPECT_EQ(**release, boost::json::parse(R"({"released":false})"));
    // The audit of the installed Computer sits in the machine folder.
    EXPECT_TRUE(std::filesystem::exists(fx_.machine() / "computer-audit"));
}

// A link's end lets go of held keys and buttons on the blocking pool, not on the caller's thread.
TEST_F(InstallTest, ReleaseLetsGoOfHeldInputOnTheBlockingPool) {
    auto toolbox = fx_.make();
    release(toolbox);  // nothing installed: nothing to do
    auto backend = std::make_shared<FakeBackend>();
    ASSERT_TRUE(install_for(toolbox, fx_.machine(), backend, std::nullopt));
    release(toolbox);
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    auto released = [&] {
        auto calls = backend->calls();
        return std::find(calls.begin(), calls.end(), "release_all") != calls.end();
    };
    while (!released() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    EXPECT_TRUE(released());
}

// A hub that knows nothing of the backend would explain permissions it never probes.
TEST_F(InstallTest, AHubInPlaceBeforeTheBackendStopsTheInstall) {
    auto toolbox = fx_.make();
    ASSERT_TRUE(toolbox.set_permission_hub(permissions::PermissionHub::create({})));
    auto r = install_for(toolbox, fx_.machine(), std::make_shared<FakeBackend>(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "a permission hub was installed before the backend");
    EXPECT_FALSE(toolbox.has_computer());
}

}  // namespace
}  // namespace norvo_machine::computer
