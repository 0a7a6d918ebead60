/*
 * Pins how the daemon, gui, service and update sections are read from machine.json and written
 * back. A text goes through parse_tree, which yields a JSON tree, and then through typed, which
 * yields a MachineConfig or an error with a path and a message kept apart. Sections are always
 * tested inside a whole document, since that is what typed takes. file_text closes the circle for
 * the round trip.
 */
#include "machine/config/policy.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "json/parse.hpp"
#include "machine/config/machine_config.hpp"

namespace norvo_machine::config {
namespace {

// The path is the section and key joined by a dot. It is the section alone when the section itself
// has the wrong type, as in update_as_string.
struct SectionCase {
    std::string name;
    std::string json;  // a whole machine.json
    std::string path;
    std::string message;
};

// Reading a file whose policy section is refused gives the section's path and the reader's text.
class SectionRefusalTest : public ::testing::TestWithParam<SectionCase> {};

// The tree is asserted first, so a row with malformed JSON fails with the parser's error instead
// of being taken for a refusal by typed. typed then receives the tree by move, so it can't be used
// afterwards.
TEST_P(SectionRefusalTest, NamesThePathAndTheReason) {
    auto const& c = GetParam();
    auto tree = parse_tree(c.json);
    ASSERT_TRUE(tree) << tree.error();
    auto r = typed(std::move(*tree));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().path, c.path);
    EXPECT_EQ(r.error().message, c.message);
}

// Words must match exactly: "Never" and "never " are both refused, with no folding of case and no
// trimming. The messages list the accepted words, joined by "or" when there are two and introduced
// by "one of" when there are more, so adding an enumerator or a key changes the expected text
// here.
INSTANTIATE_TEST_SUITE_P(
    Policy, SectionRefusalTest,
    ::testing::ValuesIn(std::vector<SectionCase>{
        {"restart_sometimes", R"({"daemon":{"restart":"sometimes"}})", "daemon.restart",
         "unknown variant `sometimes`, expected `on_failure` or `never`"},
        {"misspelt_gui_key", R"({"gui":{"autostrat":true}})", "gui.autostrat",
         "unknown field `autostrat`, expected one of `enabled`, `autostart`, `launch`"},
        {"update_as_string", R"({"update":"auto"})", "update",
         "invalid type: string \"auto\", expected struct UpdatePolicy"},
        {"enabled_as_string", R"({"gui":{"enabled":"yes"}})", "gui.enabled",
         "invalid type: string \"yes\", expected a boolean"},
        {"manager_as_number", R"({"service":{"manager":2}})", "service.manager",
         "invalid type: integer `2`, expected string or map"},
        {"scope_machine", R"({"service":{"scope":"machine"}})", "service.scope",
         "unknown variant `machine`, expected `user` or `system`"},
        {"restart_capitalised", R"({"daemon":{"restart":"Never"}})", "daemon.restart",
         "unknown variant `Never`, expected `on_failure` or `never`"},
        {"restart_padded", R"({"daemon":{"restart":"never "}})", "daemon.restart",
         "unknown variant `never `, expected `on_failure` or `never`"},
        {"autostart_one", R"({"daemon":{"autostart":1}})", "daemon.autostart",
         "invalid type: integer `1`, expected a boolean"},
        {"autostart_null", R"({"daemon":{"autostart":null}})", "daemon.autostart",
         "invalid type: unit value, expected a boolean"},
        // Keys are looked at in byte order, so autostart is reported before restart.
        {"byte_order_of_keys", R"({"daemon":{"restart":"x","autostart":"y"}})", "daemon.autostart",
         "invalid type: string \"y\", expected a boolean"},
        {"update_mode_unknown", R"({"update":{"mode":"daily"}})", "update.mode",
         "unknown variant `daily`, expected one of `auto`, `notify`, `off`"},
        {"launch_unknown", R"({"gui":{"launch":"boot"}})", "gui.launch",
         "unknown variant `boot`, expected one of `when_daemon_ready`, `login`, `manual`"},
        {"manager_unknown", R"({"service":{"manager":"rc"}})", "service.manager",
         "unknown variant `rc`, expected one of `auto`, `launchd`, `systemd`, `windows`"},
        {"update_extra_key", R"({"update":{"channel":"beta"}})", "update.channel",
         "unknown field `channel`, expected `mode`"},
    }),
    [](auto const& info) { return info.param.name; });

// An empty section and an absent one must give the same result, so each policy's defaults have to
// hold key by key.
TEST(PolicySections, EmptyAndMissingSectionsReadAsDefaults) {
    for (auto const* text : {R"({})", R"({"daemon":{},"gui":{},"service":{},"update":{}})"}) {
        SCOPED_TRACE(text);
        auto r = typed(*parse_tree(text));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->daemon, DaemonPolicy{});
        EXPECT_EQ(r->gui, GuiPolicy{});
        EXPECT_EQ(r->service, ServicePolicy{});
        EXPECT_EQ(r->update, UpdatePolicy{});
    }
}

// Giving one key must not reset its neighbours: enabled and autostart are absent here and keep
// their default of true.
TEST(PolicySections, OnlyLaunchGivenLeavesTheOthersTrue) {
    auto r = typed(*parse_tree(R"({"gui":{"launch":"manual"}})"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->gui.enabled);
    EXPECT_TRUE(r->gui.autostart);
    EXPECT_EQ(r->gui.launch, GuiLaunchMode::manual);
}

TEST(PolicySections, EveryCombinationReadsBackAsWritten) {
    // Treats the counter as a number with mixed bases, one digit per setting, in the order of the
    // factors: 1152 combinations in all. For 100 the digits are 0, 0, 1, 0, 0, 0, 1, 0, so
    // gui.enabled is true, the other flags are false, and service.manager has the value 1. The
    // casts need enumerators numbered from 0 without gaps. A new enumerator is tried only if its
    // factor, its remainder and its divisor are all raised together.
    for (int bits = 0; bits < 2 * 2 * 2 * 2 * 3 * 2 * 4 * 3; ++bits) {
        int b = bits;
        MachineConfig c;
        c.daemon.autostart = (b % 2) != 0;
        b /= 2;
        c.daemon.restart = static_cast<RestartPolicy>(b % 2);
        b /= 2;
        c.gui.enabled = (b % 2) != 0;
        b /= 2;
        c.gui.autostart = (b % 2) != 0;
        b /= 2;
        c.gui.launch = static_cast<GuiLaunchMode>(b % 3);
        b /= 3;
        c.service.scope = static_cast<ServiceScope>(b % 2);
        b /= 2;
        c.service.manager = static_cast<ServiceManager>(b % 4);
        b /= 4;
        c.update.mode = static_cast<UpdateMode>(b % 3);
        auto back = typed(*parse_tree(file_text(c)));
        // ASSERT ends the test at the first combination that fails, so the log shows one file
        // instead of a long run of them.
        ASSERT_TRUE(back) << back.error().text();
        ASSERT_EQ(*back, c) << file_text(c);
    }
}

// A lone enumerator serializes as a JSON string, quotes included. Display names are for people and
// can't be had by capitalising the file word: mismatch is shown as "Mismatched".
TEST(PolicySections, ValueFormCarriesTheFileWords) {
    GuiPolicy gui{.enabled = false, .autostart = true, .launch = GuiLaunchMode::login};
    EXPECT_EQ(boost::json::serialize(to_value(gui)),
              R"({"enabled":false,"autostart":true,"launch":"login"})");
    EXPECT_EQ(boost::json::serialize(to_value(ConfigOrigin::legacy)), R"("legacy")");
    EXPECT_EQ(to_string(ServiceManagerState::mismatch), "mismatch");
    EXPECT_EQ(display_name(ServiceManagerState::mismatch), "Mismatched");
    EXPECT_EQ(display_name(ServiceManager::systemd), "Systemd");
}

}  // namespace
}  // namespace norvo_machine::config
