/*
 * Checks how a start of the app decides what its window does, by calling window_startup on a fresh
 * temporary folder. The table test writes a machine.json or leaves it out, and expects silence
 * from a background start. The other test writes text that is not JSON and expects a hidden window
 * and an error message.
 */
#include "app/shell/window_startup.hpp"

#include <gtest/gtest.h>
#include <sstream>

#include "base/testing/temp_dir.hpp"

namespace norvo_app::shell {
namespace {

using norvo_base::testing::TempDir;

TEST(WindowStartup, ABackgroundStartFollowsTheFile) {
    struct Case {
        char const* file;  // nullptr: no machine.json
        WindowStartup want;
    };

    // The last two rows keep `launch` at login and turn off one flag each, to show that either
    // flag wins over the launch mode.
    Case const cases[] = {
        {nullptr, WindowStartup::show_when_machine_answers},
        {R"({"schema_version":1,"gui":{"launch":"manual"}})", WindowStartup::stay_hidden},
        {R"({"schema_version":1,"gui":{"launch":"login"}})", WindowStartup::show_now},
        {R"({"schema_version":1,"gui":{"launch":"when_daemon_ready"}})",
         WindowStartup::show_when_machine_answers},
        {R"({"schema_version":1,"gui":{"enabled":false,"launch":"login"}})",
         WindowStartup::stay_hidden},
        {R"({"schema_version":1,"gui":{"autostart":false,"launch":"login"}})",
         WindowStartup::stay_hidden},
    };
    for (auto const& c : cases) {
        TempDir dir;
        if (c.file) {
            dir.write("machine.json", c.file);
        }
        std::ostringstream err;
        EXPECT_EQ(window_startup(true, dir.path(), err), c.want) << (c.file ? c.file : "none");
        EXPECT_EQ(err.str(), "");
        EXPECT_EQ(window_startup(false, dir.path(), err), WindowStartup::show_now);
    }
}

TEST(WindowStartup, AnUnreadableFileKeepsTheWindowHidden) {
    TempDir dir;
    dir.write("machine.json", "{not json");
    std::ostringstream err;
    EXPECT_EQ(window_startup(true, dir.path(), err), WindowStartup::stay_hidden);
    // Only the start is compared, since the rest is the loader's own error text.
    auto const prefix =
        "norvo-app: cannot read GUI startup policy from " + (dir / "machine.json").string() + ": ";
    EXPECT_TRUE(err.str().starts_with(prefix)) << err.str();
    EXPECT_EQ(err.str().back(), '\n');
}

}  // namespace
}  // namespace norvo_app::shell
