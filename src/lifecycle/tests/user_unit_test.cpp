/*
 * Checks the text of a user's systemd unit and the steps that install it and restart its service.
 * render_user_unit refuses paths that the unit could not carry unchanged; install_user_unit writes
 * the text and then calls systemctl, stopping at the first error. A test sets the call that
 * FakeSystemctl fails or hangs in, hands its runner to the code under test, and reads the log to
 * see which calls were made and in what order.
 */
#include "lifecycle/user_unit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvo_lifecycle::setup {
namespace {

namespace fs = std::filesystem;
using norvo_base::testing::TempDir;

using norvo_base::testing::read_bytes;

// A fake systemctl on its own search path that logs its arguments, one call a line, fails the
// call whose arguments contain the text of `fail` with "boom" on standard error, and hangs in
// the call whose arguments contain the text of `hang`, as a service manager that never answers.
class FakeSystemctl {
public:
    // The script appends to the log before it looks at the hang and fail files, so a call that
    // fails or hangs is logged too. Both files are read at every call, which lets a test change
    // them in between, and a missing file means no match. exec puts sleep in the shell's place, so
    // that stopping the one process ends the hang. The spaces around boom are there for the test
    // of trimmed error output.
    FakeSystemctl() {
        // The double dash lets a pattern such as "--user" be searched for instead of being read as
        // a grep option.
        auto const matches = [&](char const* name) {
            auto const file = (tmp_ / name).string();
            return "[ -f \"" + file + "\" ] && echo \"$*\" | grep -q -- \"$(cat \"" + file +
                   "\")\"";
        };
        tmp_.script("bin/systemctl", "echo \"$*\" >> \"" + (tmp_ / "log").string() + "\"\n" +
                                         "if " + matches("hang") +
                                         "; then exec /bin/sleep 300; fi\n"
                                         "if " +
                                         matches("fail") +
                                         "; then echo '  boom  ' >&2; exit 3; fi\n");
    }

    void fail_on(std::string const& args) { tmp_.write("fail", args); }

    void hang_on(std::string const& args) { tmp_.write("hang", args); }

    std::string log() const { return read_bytes(tmp_ / "log"); }

    SpawnRunner runner(std::chrono::milliseconds bound = tool_bound) const {
        return SpawnRunner((tmp_ / "bin").string(), bound);
    }

private:
    TempDir tmp_;
};

TEST(RenderUserUnit, WritesTheThirteenLineUnit) {
    auto text = render_user_unit("/home/ann/.local/bin/norvo", "/home/ann/.config/norvo");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "[Unit]\n"
              "Description=norvo v2 machine link\n"
              "After=network-online.target\n"
              "Wants=network-online.target\n"
              "\n"
              "[Service]\n"
              "ExecStart=/home/ann/.local/bin/norvo run --config-dir /home/ann/.config/norvo\n"
              "Restart=on-failure\n"
              "RestartSec=5\n"
              "NoNewPrivileges=true\n"
              "Delegate=yes\n"
              "\n"
              "[Install]\n"
              "WantedBy=default.target\n");
}

TEST(RenderUserUnit, RefusesValuesThatWouldNeedQuoting) {
    auto spaced = render_user_unit("/opt/my apps/norvo", "/c");
    ASSERT_FALSE(spaced);
    EXPECT_EQ(spaced.error().message(),
              "the program path \"/opt/my apps/norvo\" cannot be written into a systemd unit "
              "(spaces, quotes or `%`); move norvo to a folder whose path has none of them, such "
              "as ~/.local/bin, and run it from there");
    // systemd gives percent, dollar, quotes and backslash a meaning of their own in ExecStart;
    // white space is refused too, here including a no-break space (c2 a0). The literals are cut
    // after a hex escape because a following b would be read as another hex digit.
    for (auto bad : {"", "/a%b", "/a$b", "/a'b", "/a\\b", "/a\"b",
                     "/a\xc2\xa0"
                     "b",
                     "/a\tb"}) {
        SCOPED_TRACE(bad);
        auto r = render_user_unit("/bin/norvo", bad);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("the config folder "));
    }
    EXPECT_TRUE(word("x",
                     "/a\x01"
                     "b"));  // control characters pass
}

TEST(RenderUserUnit, RefusesPathsTheServiceWouldReadAsAnotherFile) {
    struct Case {
        std::string name;
        std::string program;
        std::string config;
        std::string message;
    };

    // A relative path would be resolved against the service's working directory, not the caller's.
    // In the UTF-8 cases the message shows the bad byte as the replacement character ef bf bd: c3
    // opens a two-byte sequence that the o after it does not continue, so c3 alone is replaced and
    // the o stays.
    std::vector<Case> const cases = {
        {"a relative config folder", "/bin/norvo", "m2",
         "the config folder \"m2\" cannot be written into a systemd unit (it is not an absolute "
         "path)"},
        {"a config folder below the current one", "/bin/norvo", "./work/m2",
         "the config folder \"./work/m2\" cannot be written into a systemd unit (it is not an "
         "absolute path)"},
        {"a config folder that is not UTF-8", "/bin/norvo", "/home/ann/cfg\xff",
         "the config folder \"/home/ann/cfg\xef\xbf\xbd\" cannot be written into a systemd unit "
         "(it is not UTF-8); name a config folder whose path is UTF-8 with --config-dir"},
        {"a program path that is not UTF-8", "/opt/n\xc3orvo", "/c",
         "the program path \"/opt/n\xef\xbf\xbdorvo\" cannot be written into a systemd unit (it "
         "is not UTF-8); move norvo to a folder whose path is UTF-8, such as ~/.local/bin, and "
         "run it from there"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = render_user_unit(c.program, c.config);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(InstallUserUnit, WritesReloadsEnablesAndRestartsThenOnlyEnablesTheSameText) {
    TempDir tmp;
    FakeSystemctl fake;
    auto runner = fake.runner();
    auto folder = tmp / "config/systemd/user";
    auto first = install_user_unit(runner, folder, "unit text\n");
    ASSERT_TRUE(first) << first.error().message();
    // False means the unit was written anew, true below that the same text was already in place.
    EXPECT_FALSE(*first);
    EXPECT_EQ(read_bytes(folder / "norvo-machine.service"), "unit text\n");
    EXPECT_EQ(fake.log(),
              "--user daemon-reload\n--user enable norvo-machine.service\n"
              "--user restart norvo-machine.service\n");
    // Unchanged text needs no reload or restart: enable --now starts the service if it is stopped
    // and leaves a running one alone. The log still holds the first three calls, hence the look at
    // its end.
    auto second = install_user_unit(runner, folder, "unit text\n");
    ASSERT_TRUE(second);
    EXPECT_TRUE(*second);
    EXPECT_TRUE(fake.log().ends_with("--user enable --now norvo-machine.service\n"));
}

TEST(InstallUserUnit, ALinkAtTheUnitsNameIsReplacedAndItsTargetLeftAlone) {
    TempDir tmp;
    FakeSystemctl fake;
    tmp.write("victim", "precious\n");
    fs::create_symlink(tmp / "victim", tmp / "norvo-machine.service");
    auto r = install_user_unit(fake.runner(), tmp.path(), "unit text\n");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read_bytes(tmp / "victim"), "precious\n");
    // The unit replaces the link itself; writing through it would have overwritten victim.
    EXPECT_FALSE(fs::is_symlink(tmp / "norvo-machine.service"));
    EXPECT_EQ(read_bytes(tmp / "norvo-machine.service"), "unit text\n");
}

// What is at the unit's name is read without waiting on it: a FIFO without a writer is
// replaced, and a folder is named with what to do.
TEST(InstallUserUnit, AFifoAtTheUnitsNameIsReplacedAndAFolderIsNamed) {
    TempDir tmp;
    FakeSystemctl fake;
    auto const unit = tmp / "norvo-machine.service";
    ASSERT_EQ(::mkfifo(unit.c_str(), 0600), 0);
    auto replaced = install_user_unit(fake.runner(), tmp.path(), "unit text\n");
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_FALSE(*replaced);
    EXPECT_EQ(read_bytes(unit), "unit text\n");

    fs::remove(unit);
    fs::create_directory(unit);
    auto folder = install_user_unit(fake.runner(), tmp.path(), "unit text\n");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(),
              unit.string() +
                  ": a folder is where the unit file belongs; move it away and run norvo setup "
                  "again");
    EXPECT_TRUE(fs::is_directory(unit));
}

TEST(InstallUserUnit, StopsAtTheFirstFailingCallWithItsTrimmedErrorOutput) {
    TempDir tmp;
    FakeSystemctl fake;
    // enable is the second of three calls, so the log must end there without a restart. The unit
    // file stays, since it was written before systemctl was first called.
    fake.fail_on("enable");
    auto r = install_user_unit(fake.runner(), tmp.path(), "u\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "systemctl --user enable norvo-machine.service: boom");
    EXPECT_EQ(fake.log(), "--user daemon-reload\n--user enable norvo-machine.service\n");
    EXPECT_EQ(read_bytes(tmp / "norvo-machine.service"), "u\n");
}

TEST(InstallUserUnit, AMissingSystemctlIsASystemctlError) {
    TempDir tmp;
    // This folder is never created, so the first call cannot start; its error gets the same
    // command prefix as a call that ran and failed.
    SpawnRunner nowhere((tmp / "empty").string());
    auto r = install_user_unit(nowhere, tmp.path(), "u\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "systemctl --user daemon-reload: No such file or directory (os error 2)");
}

TEST(InstallUserUnit, ASystemctlThatNeverAnswersIsGivenUpAfterTheBound) {
    TempDir tmp;
    FakeSystemctl fake;
    // Reload and enable answer, then the restart sleeps far past the one-second bound, and the
    // error says so in place of the program's own output.
    fake.hang_on("restart");
    auto r = install_user_unit(fake.runner(std::chrono::seconds{1}), tmp.path(), "u\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "systemctl --user restart norvo-machine.service: did not answer in 1 s");
    fake.hang_on("restart norvo-machine.service");
    // restart_service returns the reason without the command that install_user_unit puts before
    // it.
    auto restarted = restart_service(fake.runner(std::chrono::seconds{1}));
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error(), "did not answer in 1 s");
}

TEST(RestartService, RunsTheRestartAndReportsItsErrorOutput) {
    FakeSystemctl fake;
    EXPECT_TRUE(restart_service(fake.runner()));
    EXPECT_EQ(fake.log(), "--user restart norvo-machine.service\n");
    fake.fail_on("restart");
    auto r = restart_service(fake.runner());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "boom");
}

TEST(LaunchAgentPlist, LivesUnderTheHomeFolder) {
    EXPECT_EQ(launch_agent_plist("/Users/ann"),
              fs::path("/Users/ann/Library/LaunchAgents/example.norvo.machine.plist"));
}

}  // namespace
}  // namespace norvo_lifecycle::setup
