/*
 * Starts a probe program through run_staged_health_check, run_proven_health_check and
 * detail::run_captured, and compares what comes back with fixed expectations. The first argument
 * in a spec selects what the probe does, and the spec's timeout bounds the run. A passing run
 * yields the exit code and the captured output, while a failing one yields an error whose message
 * names the program path. The later tests cover which file really runs when links or renames are
 * involved, and which refusals come before a start.
 */
#include "update/health_check.hpp"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "update/detail/child_run.hpp"

namespace {

using namespace norvo_update;
using namespace std::chrono_literals;

std::filesystem::path probe() { return NORVO_UPDATE_PROBE; }

TEST(StagedHealthCheck, PassesAndFailsAsTheProgramEnds) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> message;  // nullopt: passes
    };

    // The failure texts contain the probe's path, so the expected strings have to be put together
    // at run time.
    auto at = probe().string();
    // 1048576 is exactly the 1024 * 1024 bytes kept per stream, so that flood sits on the limit
    // and must pass. The kill case is reported as -1 with nothing after the colon, hence the
    // trailing space in its text.
    std::vector<Case> const cases = {
        {{"--version"}, std::nullopt},
        {{"flood", "1048576"}, std::nullopt},
        {{"exit", "3"}, "health check failed at " + at + " with exit code 3: probe failed"},
        {{"kill"}, "health check failed at " + at + " with exit code -1: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto spec = HealthCheckSpec::make(c.args);
        spec.timeout = 30s;
        auto r = run_staged_health_check(probe(), spec);
        if (!c.message) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->exit_code, 0);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), *c.message);
        }
    }
}

TEST(StagedHealthCheck, AChattyProgramIsDrainedAndKeepsTheFirstMebibyte) {
    // Nearly three times the kept amount. The run still has to pass, so bytes past the limit must
    // be read and dropped: a child writing into a full pipe would block until the deadline.
    auto spec = HealthCheckSpec::make({"flood", "3000000"});
    spec.timeout = 30s;
    auto r = run_staged_health_check(probe(), spec);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stdout_bytes.size(), 1024u * 1024u);
    EXPECT_EQ(r->stderr_bytes.size(), 1024u * 1024u);
}

TEST(StagedHealthCheck, ASleeperIsKilledAtTheDeadline) {
    auto spec = HealthCheckSpec::make({"sleep", "60000"});
    spec.timeout = 200ms;
    auto r = run_staged_health_check(probe(), spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "health check timed out at " + probe().string() + " after 200ms");
    // Whole seconds print without a fraction and 1500ms becomes 1.5s, while the 200ms above stays
    // in milliseconds.
    EXPECT_EQ(short_duration(5s), "5s");
    EXPECT_EQ(short_duration(1500ms), "1.5s");
}

TEST(StagedHealthCheck, RunsWithNoEnvironmentNoInputInItsOwnFolder) {
    auto env = run_staged_health_check(probe(), HealthCheckSpec::make({"env"}));
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_EQ(env->stdout_bytes, "");
    // Zero bytes read means the probe met end of input at once instead of waiting on the test's
    // own stdin.
    auto in = run_staged_health_check(probe(), HealthCheckSpec::make({"stdin"}));
    EXPECT_EQ(in->stdout_bytes, "read 0\n");
    auto pwd = run_staged_health_check(probe(), HealthCheckSpec::make({"pwd"}));
    EXPECT_EQ(pwd->stdout_bytes, std::filesystem::canonical(probe().parent_path()).string() + "\n");
}

TEST(StagedHealthCheck, TheProvenCheckRunsWhatItsWalkOpened) {
    norvo_base::testing::TempDir dir;
    // The copy lives in another folder than the built probe, so the folder printed below must
    // follow from the path passed in.
    auto const copy = dir.path() / "probe";
    std::filesystem::copy_file(probe(), copy);
    auto env = run_proven_health_check(copy, HealthCheckSpec::make({"env"}));
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_EQ(env->stdout_bytes, "");
    auto pwd = run_proven_health_check(copy, HealthCheckSpec::make({"pwd"}));
    ASSERT_TRUE(pwd) << pwd.error().message();
    EXPECT_EQ(pwd->stdout_bytes, std::filesystem::canonical(dir.path()).string() + "\n");
    auto failed = run_proven_health_check(copy, HealthCheckSpec::make({"exit", "3"}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().exit_code, 3);
    // A link at the end is not followed.
    std::filesystem::create_symlink(copy, dir.path() / "linked");
    // The link leads to the copy that has just run, so the link itself is the only ground for
    // refusal.
    EXPECT_EQ(
        run_proven_health_check(dir.path() / "linked", HealthCheckSpec::make({})).error().text,
        "health-check target is not a regular file");
}

// The file open on the descriptor runs, whatever the path names by then: a script too, whose
// interpreter reads it through the descriptor.
TEST(StagedHealthCheck, ARunFromADescriptorRunsThatFileNotThePathsNewOne) {
    norvo_base::testing::TempDir dir;
    auto const path = dir.path() / "health";
    auto write = [](std::filesystem::path const& p, std::string const& said) {
        std::ofstream(p) << "#!/bin/sh\necho " << said << "\n";
        std::filesystem::permissions(p, std::filesystem::perms(0755));
    };
    write(path, "proven");
    // O_PATH gives a handle on the file without opening it for reading. The handle stays with this
    // file after the name is given to another one.
    int const fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    norvo_platform::UniqueFd held(fd);
    write(dir.path() / "swapped", "swapped");
    std::filesystem::rename(dir.path() / "swapped", path);

    // By now the path names the script that prints "swapped", so the output tells whether the
    // descriptor or the path was used.
    auto ran = detail::run_captured(
        {.program = path, .program_fd = fd, .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->end, detail::RunOutcome::End::exited);
    EXPECT_EQ(ran->out, "proven\n") << ran->err;
    // Not run by its path either.
    auto by_path = detail::run_captured({.program = path, .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(by_path);
    EXPECT_EQ(by_path->out, "swapped\n");
}

TEST(StagedHealthCheck, RefusesBeforeStarting) {
    norvo_base::testing::TempDir dir;
    auto spec = HealthCheckSpec::make({});
    EXPECT_EQ(
        run_staged_health_check(dir.path(), spec).error().message(),
        "health check at " + dir.path().string() + ": health-check target is not a regular file");
    EXPECT_EQ(run_staged_health_check(dir / "missing", spec).error().kind, UpdateError::Kind::Io);
    spec.timeout = {};
    EXPECT_EQ(
        run_staged_health_check(probe(), spec).error().message(),
        "health check at " + probe().string() + ": health-check timeout must be greater than zero");
    // The spec still has its zero timeout here, so this also fixes the order: the target is judged
    // before the timeout.
    EXPECT_EQ(run_staged_health_check(dir.path(), spec).error().text,
              "health-check target is not a regular file");
}

}  // namespace
