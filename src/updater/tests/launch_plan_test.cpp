/*
 * Checks the plans for starting the helper as plain values: accepted paths, the launchd plist with
 * its bootstrap and bootout arguments, and the systemd-run argument list. No service manager is
 * called. Most launch tests begin with the valid paths of spec() and vary one thing, so a refusal
 * has a single cause. The plists are compared whole with golden files, so a change to the plist
 * text needs those files changed as well.
 */
#include <gtest/gtest.h>

#include "updater/tests/support/installation.hpp"
#include "updater/updater_launch.hpp"

namespace norvo_updater::updater_launch {
namespace {

// Absolute paths without dot components, with helper and request different, so validation accepts
// it as it stands.
HelperLaunchSpec spec() {
    return HelperLaunchSpec{.helper = "/opt/norvo/bin/norvo-updater",
                            .request = "/q/r1.json",
                            .stdout_path = "/q/.tx1-updater.out.log",
                            .stderr_path = "/q/.tx1-updater.err.log"};
}

struct PathCase {
    std::string name;
    std::string path;
    std::string error;  // empty: accepted
};

class UpdaterAbsolutePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(UpdaterAbsolutePath, AcceptsOnlyAbsolutePlainPaths) {
    auto const& c = GetParam();
    auto r = validate_absolute_path(c.path, "launchd plist path");
    if (c.error.empty()) {
        EXPECT_TRUE(r);
    } else {
        // Stops before error() is read from a result that holds no error.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

// An absolute path with a parent component or a control character gets this longer message; an
// empty or relative one gets only "must be absolute".
std::string const traversal =
    "launchd plist path must be absolute, traversal-free, and control-free";

// The bytes c2 85 are UTF-8 for U+0085, a control character that a test for bytes below 0x20 would
// miss. "/q/..x.plist" is accepted because its dots begin a longer name, while in "/q/../x.plist"
// they are a whole component.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterAbsolutePath,
    ::testing::Values(PathCase{"Plain", "/q/.tx1-updater.plist", ""},
                      PathCase{"Empty", "", "launchd plist path must be absolute"},
                      PathCase{"Relative", "q/x.plist", "launchd plist path must be absolute"},
                      PathCase{"Parent", "/q/../x.plist", traversal},
                      PathCase{"LineFeed", "/q/x\n.plist", traversal},
                      PathCase{"C1Control", "/q/x\xc2\x85.plist", traversal},
                      PathCase{"DotsInName", "/q/..x.plist", ""}),
    [](auto const& info) { return info.param.name; });

TEST(UpdaterLaunchPlan, TheHelperMustNotBeTheRequest) {
    auto s = spec();
    // Both paths stay valid on their own, so only their being equal can cause the refusal.
    s.helper = s.request;
    auto plan =
        plan_launchd_one_shot(false, 501, "example.norvo.update.tx1", "/q/.tx1-updater.plist", s);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), "helper path and request path must differ");
    // Starts afresh, or the equal paths from above could be reported in place of the relative
    // stderr path.
    s = spec();
    s.stderr_path = "err.log";
    EXPECT_EQ(s.validate().error(), "stderr path must be absolute");
}

TEST(UpdaterLaunchPlan, AUserJobRunsInTheSessionAndASystemJobDoesNot) {
    // The flag picks the domain: false with uid 501 gives "gui/501", true gives "system" with no
    // uid in it. Bootstrap takes the domain and the plist's path, bootout the domain and label
    // joined by a slash.
    auto user = plan_launchd_one_shot(false, 501, "example.norvo.update.tx1",
                                      "/q/.tx1-updater.plist", spec());
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(user->plist,
              testing::read_text(NORVO_UPDATER_SUPPORT "/../golden/user_one_shot.plist"));
    EXPECT_EQ(user->bootstrap_args,
              (std::vector<std::string>{"bootstrap", "gui/501", "/q/.tx1-updater.plist"}));
    EXPECT_EQ(user->bootout_args,
              (std::vector<std::string>{"bootout", "gui/501/example.norvo.update.tx1"}));

    auto system =
        plan_launchd_one_shot(true, 0, "example.norvo.update.tx1", "/q/.tx1-updater.plist", spec());
    ASSERT_TRUE(system);
    EXPECT_EQ(system->plist,
              testing::read_text(NORVO_UPDATER_SUPPORT "/../golden/system_one_shot.plist"));
    EXPECT_EQ(system->bootstrap_args,
              (std::vector<std::string>{"bootstrap", "system", "/q/.tx1-updater.plist"}));
    // That key ties a job to a kind of login session, and a job in the system domain has none.
    EXPECT_EQ(system->plist.find("LimitLoadToSessionType"), std::string::npos);
}

TEST(UpdaterSystemdLaunch, EscapesTheTransactionIdIntoTheUnitName) {
    EXPECT_EQ(systemd_unit_for("tx1"), "norvo-update-tx1.service");
    // systemd reads a bare dash in an escaped name as a slash, so the id's dashes become \x2d, the
    // hex code of the character. Digits, the underscore and the inner dot stay; a dot at the very
    // start, as in ".hidden", is escaped.
    EXPECT_EQ(systemd_unit_for("2026-12-19.a_b"), "norvo-update-2026\\x2d12\\x2d19.a_b.service");
    EXPECT_EQ(systemd_escape(".hidden"), "\\x2ehidden");
    EXPECT_EQ(systemd_escape("a b"), "a\\x20b");
}

TEST(UpdaterSystemdLaunch, StartsATransientServiceThatIsForgottenWhenItEnds) {
    auto user = systemd_run_args(norvo_lifecycle::platform::ServiceScope::user,
                                 "norvo-update-tx1.service", spec());
    ASSERT_TRUE(user);
    // With --collect systemd drops the unit even after a failure, and the type exec makes a
    // program that cannot be executed count as a failed start. The "--" keeps the helper's own
    // words from being read as options.
    EXPECT_EQ(*user,
              (std::vector<std::string>{
                  "--user", "--unit=norvo-update-tx1.service", "--service-type=exec", "--collect",
                  "--quiet", "--property=StandardOutput=append:/q/.tx1-updater.out.log",
                  "--property=StandardError=append:/q/.tx1-updater.err.log", "--",
                  "/opt/norvo/bin/norvo-updater", "run", "/q/r1.json"}));
    auto system = systemd_run_args(norvo_lifecycle::platform::ServiceScope::system,
                                   "norvo-update-tx1.service", spec());
    ASSERT_TRUE(system);
    // Without "--user" at the front, systemd-run talks to the system manager.
    EXPECT_EQ(system->front(), "--unit=norvo-update-tx1.service");
    EXPECT_FALSE(systemd_run_args(norvo_lifecycle::platform::ServiceScope::user, "-bad", spec()));
}

}  // namespace
}  // namespace norvo_updater::updater_launch
