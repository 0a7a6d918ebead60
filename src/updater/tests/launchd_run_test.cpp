// The single-file run of a journal made on a Mac: the same steps through launchd, here
// U's fake launchctl, ps and codesign.
#include <gtest/gtest.h>

#include "updater/commands.hpp"
#include "updater/tests/support/installation.hpp"

namespace norvo_updater {
namespace {

namespace fs = std::filesystem;
using norvo_update::helper::HelperOutcome;
using testing::Installation;
using testing::read_text;
using S = norvo_update::TransactionState;

fs::path const lifecycle_support =
    fs::path(NORVO_UPDATER_SUPPORT) / "../../../lifecycle/tests/support";

// Has the form in which launchctl print describes a running job in this user's gui domain. Only
// the pid and the program differ between callers.
std::string job_text(fs::path const& program, int pid) {
    return "gui/" + std::to_string(::getuid()) + "/example.norvo.machine = {\n\tstate = running\n" +
           "\tpid = " + std::to_string(pid) + "\n\tprogram = " + program.string() + "\n}\n";
}

TEST(UpdaterLaunchdRun, AppliesAMacJournalThroughLaunchd) {
    Installation inst;
    // The links carry the real tools' names, without the "fake_" prefix, inside the installation's
    // own bin folder.
    for (auto name : {"launchctl", "ps", "codesign"}) {
        fs::create_symlink(lifecycle_support / (std::string("fake_") + name), inst.bin() / name);
    }
    auto const plist = inst.root() / "example.norvo.machine.plist";
    testing::write_text(plist, "<plist/>", fs::perms(0644));
    auto journal = inst.journal(S::staged_health_checked);
    // run() is given only a context and the request's path, so these fields must be in the journal
    // before it is saved: they make it a launchd update whatever system the test runs on.
    journal.context->target_platform = "macos";
    journal.context->owner_kind = norvo_update::OwnerKind::launch_agent;
    journal.context->owner_id = "example.norvo.machine";
    journal.context->installation->owner_descriptor_path = plist;
    inst.save(journal);
    inst.publish(inst.request());
    // The job runs the live program now, and again once it is bootstrapped.
    testing::write_text(inst.bin() / "job.txt", job_text(inst.live(), 4242), fs::perms(0644));
    // The pid moves from 4242 to 4243, so the job after the bootstrap can be told from the one
    // before.
    testing::write_text(inst.bin() / "after-bootstrap.txt", job_text(inst.live(), 4243),
                        fs::perms(0644));
    // Both pids answer with the same path, because the new program takes the old one's place at
    // the live path.
    for (auto pid : {4242, 4243}) {
        testing::write_text(inst.bin() / ("ps-" + std::to_string(pid) + ".txt"),
                            inst.live().string() + "\n", fs::perms(0644));
    }
    auto context = inst.context();
    // These two are set in the context by path; for launchctl this test relies on the link in bin
    // alone.
    context.tools.ps = inst.bin() / "ps";
    context.tools.codesign = inst.bin() / "codesign";

    auto ran = run(context, norvo_updater::Run{inst.request_path()});

    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(inst.load().state, S::committed);
    EXPECT_EQ(read_text(inst.live()), read_text(NORVO_TEST_SERVICE_NEW));
    EXPECT_EQ(inst.result()->outcome, HelperOutcome::succeeded);
    auto const domain = "gui/" + std::to_string(::getuid());
    auto const calls = inst.log("launchctl");
    // Queries are left out, so the test does not depend on how often the job is looked at. What
    // remains must match exactly, in order: the job is unloaded, loaded again from its plist, then
    // restarted.
    std::vector<std::string> changes;
    for (auto const& call : calls) {
        // rfind with position 0 can match only at the start, so this is a prefix test.
        if (call.rfind("print ", 0) != 0) {
            changes.push_back(call);
        }
    }
    EXPECT_EQ(changes,
              (std::vector<std::string>{"bootout " + domain + "/example.norvo.machine",
                                        "bootstrap " + domain + " " + plist.string(),
                                        "kickstart -k " + domain + "/example.norvo.machine"}));
}

}  // namespace
}  // namespace norvo_updater
