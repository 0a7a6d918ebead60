/*
 * Pins down how the result of a sign-in child process is read, and how the placed norvo program is
 * called. The first test feeds `interpret` hand-made results; the second runs a real shell script
 * from a temporary folder and passes its answer on to `signed_in`. Both hold to the rule that
 * "admitted" counts as success although the child exits with 1.
 */
#include "app/host/account.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/host/handlers.hpp"
#include "app/host/tests/support/fake_system.hpp"
#include "base/testing/temp_dir.hpp"
#include "platform/sys.hpp"

namespace norvo_app_host::account {
namespace {

namespace json = boost::json;
using norvo_local_api::IpcCode;

TEST(Account, ReadingWhatTheChildLeft) {
    // White space around the JSON is ignored on a zero exit.
    auto ok = interpret({0, " {\"sent\":true}\n", ""});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, json::parse(R"({"sent":true})"));
    // The "error" member is dropped and "state" is put in its place; "base_url" stays.
    auto admitted = interpret({1, R"({"error":"admitted","base_url":"https://s"})", ""});
    ASSERT_TRUE(admitted);
    EXPECT_EQ(*admitted, json::parse(R"({"base_url":"https://s","state":"added"})"));
    // An empty message is kept as it is, and the details carry the other members without it.
    auto refused = interpret({1, R"({"error":"rate_limited","message":"","retry_after":30})", ""});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, IpcCode::failed);
    EXPECT_EQ(refused.error().message, "");
    EXPECT_EQ(*refused.error().details,
              json::parse(R"({"error":"rate_limited","retry_after":30})"));
    // JSON that is not an object gives the fixed text, with "other" and a null "retry_after" as
    // details.
    auto bare = interpret({2, "[1]", ""});
    EXPECT_EQ(bare.error().message, "Sign-in did not finish.");
    EXPECT_EQ(*bare.error().details, json::parse(R"({"error":"other","retry_after":null})"));
    // With no output, the last line of the error text serves as the message, without its line
    // ending.
    EXPECT_EQ(interpret({1, "", "first\nlast words\r\n"}).error().message, "last words");
    EXPECT_EQ(interpret({1, "", ""}).error().message, "norvo gave no answer");
}

TEST(Account, RunsThePlacedProgramAndAnAdmittedMachineCountsAsAdded) {
    norvo_base::testing::TempDir dir;
    auto home = dir / "home";
    // No program has been placed under `home` yet, which must be told apart from a failed run.
    EXPECT_EQ(run(home, dir / "cfg", false, {"signout"}).error().code, IpcCode::not_installed);
    // The script writes its arguments to a file beside itself, so the exact command line can be
    // compared afterwards.
    auto norvo = dir.write("home/.local/bin/norvo",
                           "#!/bin/sh\necho \"$*\" > \"$(dirname \"$0\")/args\"\n"
                           "echo '{\"error\":\"admitted\",\"base_url\":\"https://s\"}'\nexit 1\n");
    std::filesystem::permissions(norvo, std::filesystem::perms::owner_all);
    auto printed = run(home, dir / "cfg", false, {"signin", "code", "--email", "a@b"});
    ASSERT_TRUE(printed);
    EXPECT_EQ(norvo_platform::sys::read_file(dir / "home/.local/bin/args").value(),
              "--config-dir " + (dir / "cfg").string() + " signin code --email a@b\n");
    // Through the code step's reader: added, and the agent restarted.
    testing::FakeSystem system("/nonexistent");
    auto answer = ipc::app::signed_in(system, printed);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->state, norvo_local_api::answer::app::SigninState::added);
    EXPECT_EQ(answer->base_url, "https://s");
    EXPECT_EQ(system.restarts, 1);
}

}  // namespace
}  // namespace norvo_app_host::account
