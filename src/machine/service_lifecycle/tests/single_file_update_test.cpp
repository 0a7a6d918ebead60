#include "machine/service_lifecycle/single_file_update.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "lifecycle/instance_lock.hpp"
#include "machine/service_lifecycle/tests/service_fixture.hpp"
#include "machine/update_seam/tests/support/fake_self_update.hpp"
#include "platform/sys.hpp"
#include "update/digest.hpp"
#include "update/journal_store.hpp"
#include "update/tests/support/journal_fixture.hpp"

namespace norvo_machine::service_lifecycle {
namespace {

using norvo_update::TransactionState;
using Options = cli::ServiceCommand::UpdateMacosSingleFile;

class SingleFileUpdateTest : public ::testing::Test, protected test::ServiceFixture {
protected:
    SingleFileUpdateTest() {
        context_.profile.os = "macos";
        context_.profile.service_manager = config::ServiceManagerKind::launchd;
        root_ = fake_.path("opt/n");
        program_ = root_ / "bin/norvo";
        fake_.dir().script("opt/n/bin/norvo", "echo norvo 0.1.24\n");
        auto artifact_text = std::string("#!/bin/sh\necho norvo 0.1.25\n");
        artifact_ = fake_.dir().write("artifact", artifact_text);
        plist_ = fake_.dir().write("agent.plist", "<plist/>\n");
        manifest_ = fake_.dir().write("release.json", "{\"signed\":true}");

        norvo_update::release::Artifact machine{.id = "machine-macos",
                                                .component = "machine",
                                                .platform = "macos",
                                                .architecture = "x86_64",
                                                .format = "single-file",
                                                .file = "norvo",
                                                .url = "https://example.invalid/norvo",
                                                .size = artifact_text.size(),
                                                .sha256 = norvo_update::sha256_hex(artifact_text),
                                                .notarized = true,
                                                .update = true};
        update_seam::AcceptedRelease accepted;
        accepted.key_id = "k1";
        accepted.release.product = "example.norvo";
        accepted.release.channel = "stable";
        accepted.release.metadata_version = 7;
        accepted.release.version = "0.1.25";
        accepted.release.artifacts = {machine};
        accepted.machine = machine;
        self_.accepted = accepted;
        journal_ = facts_.dirs.config / "update-journal.json";
    }

    Options options() {
        return Options{.label = "example.norvo.machine",
                       .plist = plist_,
                       .program = program_,
                       .root = root_,
                       .manifest = manifest_,
                       .artifact = artifact_,
                       .transaction_id = "tx1"};
    }

    std::expected<int, std::string> update(Options const& o) {
        out.str("");
        err.str("");
        SingleFileRun run{.context = context_, .self = self_, .out = out, .err = err};
        return update_macos_single_file(facts_, journal_, o, run);
    }

    std::string job(int pid) {
        return "state = running\npid = " + std::to_string(pid) + "\npath = " + plist_.string() +
               "\nprogram = " + program_.string() + "\n";
    }

    std::filesystem::path lock() const { return *facts_.dirs.canonical / "daemon.reconcile.lock"; }

    update_seam::testing::FakeSelfUpdate self_;
    std::filesystem::path root_, program_, artifact_, plist_, manifest_, journal_;
};

TEST_F(SingleFileUpdateTest, VerificationOnlyPrintsOneLineAndCreatesNothing) {
    auto accepted = *self_.accepted;
    accepted.release.artifacts[0].notarized = false;
    accepted.machine.notarized = false;
    self_.accepted = accepted;
    auto status = update(options());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(out.str(), "verified target=machine version=0.1.25 bytes=" +
                             std::to_string(accepted.machine.size) +
                             " sha256=" + accepted.machine.sha256 +
                             " scope=Gui { uid: 501 } live=" + program_.string() +
                             " journal=" + journal_.string() + "\n");
    EXPECT_FALSE(std::filesystem::exists(journal_));
    EXPECT_FALSE(std::filesystem::exists(lock()));
    EXPECT_FALSE(std::filesystem::exists(root_ / "staging"));
    EXPECT_EQ(self_.accepted_for, "macos/x86_64");
    EXPECT_EQ(self_.accepted_bytes, "{\"signed\":true}");

    auto o = options();
    o.apply = true;
    EXPECT_EQ(update(o).error(), "macOS update payload lacks notarization evidence");
}

TEST_F(SingleFileUpdateTest, EarlyRefusalsInTheirOrder) {
    struct Case {
        std::string name;
        std::function<void(Options&)> change;
        std::string error;
    };

    std::vector<Case> const cases = {
        {"Gui", [](Options& o) { o.component = "gui"; },
         "single-file macOS updates support only `daemon`; GUI updates must replace a complete "
         "app bundle"},
        {"RelativePlist", [](Options& o) { o.plist = "agent.plist"; },
         "root, program, and plist paths must be absolute"},
        {"ProgramOutsideRoot", [](Options& o) { o.program = "/usr/bin/norvo"; },
         "program must be inside the supplied installation root"},
        {"SystemdRequested", [](Options& o) { o.request = {"service.manager=systemd"}; },
         "service manager selection blocked: Mismatched"},
        {"ZeroWait",
         [](Options& o) {
             o.helper_request = "/tmp/req.json";
             o.launch_helper = false;
             o.wait_helper = true;
             o.wait_timeout_seconds = 0;
         },
         "--wait-timeout-seconds must be greater than zero"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options();
        c.change(o);
        auto status = update(o);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), c.error);
        EXPECT_FALSE(std::filesystem::exists(lock()));
    }
}

TEST_F(SingleFileUpdateTest, OnLinuxTheAutoManagerIsNotLaunchd) {
    context_.profile.service_manager = config::ServiceManagerKind::systemd;
    EXPECT_EQ(update(options()).error(), "service manager selection blocked: Mismatched");
}

TEST_F(SingleFileUpdateTest, ApplyReplacesTheProgramUnderLaunchdAndCommits) {
    fake_.put("job.txt", job(412));
    fake_.put("after-bootstrap.txt", job(413));
    fake_.put("ps-412.txt", program_.string());
    fake_.put("ps-413.txt", program_.string());
    auto o = options();
    o.apply = true;
    auto status = update(o);
    ASSERT_TRUE(status) << status.error();
    auto backup = root_ / "bin/norvo.old-tx1";
    EXPECT_EQ(out.str(), "updated component=machine version=0.1.25 live=" + program_.string() +
                             " backup=" + backup.string() + "\n");
    EXPECT_EQ(norvo_update::JournalStore(journal_).load()->state, TransactionState::committed);
    EXPECT_EQ(*norvo_platform::sys::read_file(program_), "#!/bin/sh\necho norvo 0.1.25\n");
    EXPECT_EQ(*norvo_platform::sys::read_file(backup), "#!/bin/sh\necho norvo 0.1.24\n");
    EXPECT_EQ(self_.recorded, (std::vector<std::uint64_t>{7}));
}

TEST_F(SingleFileUpdateTest, AHandOffRetriesTheLaunchAndWaitsForTheResult) {
    auto request = fake_.path("handoff/request.json");
    std::filesystem::create_directories(request.parent_path());
    norvo_update::helper::HelperResult result{.request_id = "tx1-apply",
                                              .transaction_id = "tx1",
                                              .final_state = TransactionState::committed,
                                              .completed_at_unix = 1};
    std::string text;
    norvo_json::Writer w(text);
    norvo_json::Codec<norvo_update::helper::HelperResult>::write(w, result);
    fake_.dir().write("result.json", text);
    auto updater =
        fake_.dir().script("tools/norvo-updater",
                           "n=$(cat " + fake_.path("attempts").string() +
                               " 2>/dev/null || echo 0)\n"
                               "n=$((n + 1)); echo $n > " +
                               fake_.path("attempts").string() +
                               "\n"
                               "[ $n -lt 3 ] && exit 1\n"
                               "cp " +
                               fake_.path("result.json").string() + " " +
                               (request.parent_path() / ".tx1-apply.result.json").string() + "\n");
    auto o = options();
    o.helper_request = request;
    o.launch_helper = true;
    o.launch_attempts = 3;
    o.wait_helper = true;
    o.updater_path = updater;
    auto status = update(o);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(err.str(),
              "external updater launch attempt 1 failed before native handoff; retrying\n"
              "external updater launch attempt 2 failed before native handoff; retrying\n");
    EXPECT_NE(out.str().find("handoff component=machine version=0.1.25 request=tx1-apply journal="),
              std::string::npos);
    EXPECT_NE(out.str().find("launched component=machine request=tx1-apply updater=" +
                             updater.string() + " attempts=3\n"),
              std::string::npos);
    EXPECT_TRUE(out.str().ends_with(
        "helper-result request=tx1-apply outcome=Succeeded state=Some(Committed)\n"));
    // The requester leaves the journal to the helper.
    EXPECT_EQ(norvo_update::JournalStore(journal_).load()->state,
              TransactionState::staged_health_checked);
}

TEST_F(SingleFileUpdateTest, AnUnfinishedJournalIsKeptAndNothingIsRecorded) {
    auto context = norvo_update::testing::context_for(norvo_update::testing::identity_at(root_));
    auto old = *norvo_update::UpdateJournal::with_context(
        norvo_update::UpdateJournal::make("tx0", "machine", "0.1.23", "0.1.24"), context);
    old.state = TransactionState::activation_complete;
    ASSERT_TRUE(norvo_update::JournalStore(journal_).save(old));
    auto before = *norvo_platform::sys::read_file(journal_);
    auto o = options();
    o.apply = true;
    EXPECT_EQ(update(o).error(), journal_.string() +
                                     " holds an unfinished update in state ActivationComplete: "
                                     "recover it first");
    EXPECT_EQ(*norvo_platform::sys::read_file(journal_), before);
    EXPECT_TRUE(self_.recorded.empty());

    ASSERT_TRUE(norvo_platform::sys::write_all(
        norvo_platform::sys::open(journal_, O_WRONLY | O_TRUNC)->get(), "{not json"));
    auto unreadable = update(o);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with(journal_.string() + ": ")) << unreadable.error();
    EXPECT_TRUE(unreadable.error().ends_with(
        "; nothing was changed: mend or remove the file, then try again"));
}

TEST_F(SingleFileUpdateTest, ASecondUpdateFindsTheLockBusy) {
    auto held = norvo_lifecycle::InstanceLock::try_acquire(
        lock(), norvo_lifecycle::LockMetadata{.component = "update:daemon", .pid = 9});
    ASSERT_TRUE(held);
    auto o = options();
    o.apply = true;
    EXPECT_EQ(update(o).error(), "cannot acquire update lock: another process owns " +
                                     lock().string() + " (update:daemon pid 9)");
}

TEST(ReportedVersionTest, JoinsTrimsAndChecksTheExpectedVersion) {
    EXPECT_EQ(*reported_version("norvo 1.2.3\n", "", std::nullopt, "current binary"),
              "norvo 1.2.3");
    EXPECT_EQ(reported_version(" \n", "\t", std::nullopt, "current binary").error(),
              "current binary did not report a version on stdout or stderr");
    EXPECT_EQ(reported_version("norvo 1.2.3\n", "", "1.2.4", "staged artifact").error(),
              "staged artifact reported \"norvo 1.2.3\", which does not contain expected version "
              "\"1.2.4\"");
}

}  // namespace
}  // namespace norvo_machine::service_lifecycle
