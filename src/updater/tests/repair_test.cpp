/*
 * Drives launch, inspect, cleanup, requeue and run inside the test process, with fake service
 * managers that log their calls. A test prepares a journal and a request, adds what a dead helper
 * would leave, calls a command, then checks its text and the files that remain. The state of a
 * request lies in the claim files and the launch record beside it. Cleanup removes the launch
 * record and keeps the claim; requeue refuses while a record exists and turns the claim back into
 * a request, so cleanup has to come first. The last tests need root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lifecycle/instance_lock.hpp"
#include "update/helper_documents.hpp"
#include "updater/commands.hpp"
#include "updater/tests/support/installation.hpp"

namespace norvo_updater {
namespace {

namespace fs = std::filesystem;
namespace helper = norvo_update::helper;
using helper::HelperAction;
using testing::Installation;
using testing::read_text;
using S = norvo_update::TransactionState;

// Gives the pid of a process that has ended, for a claim whose claimer is gone. The child leaves
// through _exit, so it runs none of the exit handlers and flushes none of the buffers it inherited
// from the test program.
std::uint32_t reaped_pid() {
    pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    // The wait is needed: until it is reaped, an ended child keeps its pid as a zombie and can
    // still look alive to a check by signal.
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<std::uint32_t>(child);
}

// Claims the request as a helper would, then says who claimed it and when.
void claim_as(Installation& inst, std::uint32_t pid, std::uint64_t at) {
    // The store makes the claim first, so the request is in its claimed place. Then the claim
    // document is written anew with the given pid and time, the two facts by which cleanup and
    // requeue judge whether the helper is gone.
    auto claimed = inst.store().claim();
    // A failed assertion leaves only this function; the calling test goes on.
    ASSERT_TRUE(claimed) << claimed.error().message();
    auto path = inst.requests() / ".r1.claim.json";
    fs::remove(path);
    helper::HelperClaim claim{
        .request_id = "r1", .transaction_id = "tx1", .claimer_pid = pid, .claimed_at_unix = at};
    ASSERT_TRUE(inst.store().publish_helper_file(path, *helper::serialise(claim)));
}

// The record launch writes for this request under systemd, with a fixed time. It has no
// declaration path because a transient unit has no file of its own to remove later.
helper::HelperLaunchRecord systemd_record(Installation const& inst) {
    return helper::HelperLaunchRecord{.request_id = "r1",
                                      .transaction_id = "tx1",
                                      .owner_kind = norvo_update::OwnerKind::systemd,
                                      .owner_scope = norvo_update::InstallationScope::user,
                                      .owner_id = "norvo-update-tx1.service",
                                      .declaration_path = std::nullopt,
                                      .stdout_path = inst.requests() / ".tx1-updater.out.log",
                                      .stderr_path = inst.requests() / ".tx1-updater.err.log",
                                      .launched_at_unix = 1'700'000'001};
}

TEST(UpdaterLaunch, StartsATransientSystemdServiceAfterPublishingItsRecord) {
    Installation inst;
    inst.prepare(S::staged_health_checked);
    testing::write_text(inst.bin() / "inert-run", "", fs::perms(0644));
    auto context = inst.context();

    auto launched = launch(context, Launch{inst.request_path()});

    ASSERT_TRUE(launched) << launched.error();
    EXPECT_EQ(inst.out(),
              "launched request=r1 transaction=tx1 manager=systemd label=norvo-update-tx1.service "
              "plist=none\n");
    auto record = inst.store().read_launch_record("r1");
    ASSERT_TRUE(record);
    // The start time cannot be known beforehand, so it is copied over from the record; the
    // comparison then covers the remaining fields.
    auto expected = systemd_record(inst);
    expected.launched_at_unix = record->launched_at_unix;
    EXPECT_EQ(*record, expected);
    auto calls = inst.log("systemd-run");
    ASSERT_EQ(calls.size(), 1u);
    // The log paths come from the expected record, so this also shows that the unit writes to the
    // files that the record names.
    EXPECT_EQ(calls[0],
              "--user --unit=norvo-update-tx1.service --service-type=exec --collect "
              "--quiet --property=StandardOutput=append:" +
                  expected.stdout_path.string() +
                  " --property=StandardError=append:" + expected.stderr_path.string() +
                  " -- " NORVO_UPDATER_TEST_PROGRAM " run " + inst.request_path().string());
    // Launch never claims.
    EXPECT_TRUE(fs::exists(inst.request_path()));
}

TEST(UpdaterLaunch, AFailedStartKeepsTheRecordForCleanup) {
    Installation inst;
    inst.prepare(S::staged_health_checked);
    testing::write_text(inst.bin() / "fail-run", "1", fs::perms(0644));
    auto context = inst.context();
    auto launched = launch(context, Launch{inst.request_path()});
    ASSERT_FALSE(launched);
    // Only the beginning and the end of the message are fixed; the cause stands between them.
    EXPECT_EQ(launched.error().rfind("start systemd one-shot helper: ", 0), 0u) << launched.error();
    EXPECT_TRUE(launched.error().ends_with("; native owner record retained for cleanup"));
    // The record is published before the start and must outlast a failed one: cleanup learns from
    // it which unit to look for.
    EXPECT_TRUE(*inst.store().launch_record_exists("r1"));
}

TEST(UpdaterLaunch, RefusesBeforeTouchingAnything) {
    // `result` says whether a finished result is published before the launch is tried.
    struct Case {
        std::string name;
        S state;
        bool result;
        std::string error;
    };

    // The second row has the state that launch requires, so only the existing result can stop it.
    // The first has no result and fails on its state alone.
    for (auto const& c : std::vector<Case>{
             {"Activating", S::activation_started, false,
              "helper launch requires staged_health_checked, got ActivationStarted"},
             {"Completed", S::staged_health_checked, true,
              "helper result already exists; refusing to launch a completed request"}}) {
        SCOPED_TRACE(c.name);
        Installation inst;
        inst.prepare(c.state);
        if (c.result) {
            auto done = helper::HelperResult::completed(
                inst.request(), helper::HelperOutcome::succeeded, S::committed, std::nullopt);
            ASSERT_TRUE(inst.store().publish_result(*done));
        }
        auto context = inst.context();
        auto launched = launch(context, Launch{inst.request_path()});
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error(), c.error);
        // The refusal must come before the first lasting step, so there is no record, no call to
        // systemd-run and no lock file or lock folder.
        EXPECT_FALSE(*inst.store().launch_record_exists("r1"));
        EXPECT_TRUE(inst.log("systemd-run").empty());
        EXPECT_FALSE(fs::exists(inst.dir() / "rootonly" / "daemon.reconcile.lock"));
        EXPECT_FALSE(fs::exists(inst.dir() / "rootonly" / "sub" / "daemon.reconcile.lock"));
        EXPECT_FALSE(fs::exists(inst.dir() / "ulock" / "daemon.reconcile.lock"));
        EXPECT_FALSE(fs::exists(inst.dir() / "ulock" / "a"));
    }
}

TEST(UpdaterLaunch, ALaunchdJobGetsAPrivateDeclarationOnce) {
    Installation inst;
    fs::create_symlink(
        fs::path(NORVO_UPDATER_SUPPORT) / "../../../lifecycle/tests/support/fake_launchctl",
        inst.bin() / "launchctl");
    auto journal = inst.journal(S::staged_health_checked);
    // Launch chooses the manager by the journal and not by the machine it runs on, so these fields
    // are enough to take the launchd path anywhere.
    journal.context->target_platform = "macos";
    journal.context->owner_kind = norvo_update::OwnerKind::launch_agent;
    journal.context->owner_id = "example.norvo.machine";
    inst.save(journal);
    inst.publish(inst.request());
    auto context = inst.context();

    auto launched = launch(context, Launch{inst.request_path()});

    ASSERT_TRUE(launched) << launched.error();
    auto const declaration = inst.requests() / ".tx1-updater.plist";
    EXPECT_EQ(inst.out(),
              "launched request=r1 transaction=tx1 manager=launchd "
              "label=example.norvo.update.tx1 plist=" +
                  declaration.string() + "\n");

    struct stat st {};

    ASSERT_EQ(::stat(declaration.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so
    // the mode must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Aqua is launchd's name for the graphical login session, which fits the gui domain used in
    // the bootstrap call.
    EXPECT_NE(read_text(declaration).find("<string>Aqua</string>"), std::string::npos);
    auto calls = inst.log("launchctl");
    // Loading the job is the only launchctl call: launch neither queries the job nor restarts it.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "bootstrap gui/" + std::to_string(::getuid()) + " " + declaration.string());
    auto record = inst.store().read_launch_record("r1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->owner_kind, norvo_update::OwnerKind::launch_agent);
    EXPECT_EQ(record->declaration_path, declaration);

    // A second launch finds the declaration and the record and changes nothing.
    fs::remove(inst.requests() / ".r1.launch.json");
    // The record has just been deleted, so the declaration alone stops this launch. The log still
    // has one call, so launchd was not asked again.
    auto again = launch(context, Launch{inst.request_path()});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(),
              "refusing to overwrite an existing launch declaration: " + declaration.string());
    EXPECT_EQ(inst.log("launchctl").size(), 1u);
}

TEST(UpdaterInspect, PrintsTheRequestAndItsLaunchOwner) {
    Installation inst;
    inst.prepare(S::staged_health_checked);
    auto context = inst.context();
    ASSERT_TRUE(inspect(context, Inspect{inst.request_path()}));
    std::string const first =
        "request=r1 transaction=tx1 component=machine action=Apply "
        "state=StagedHealthChecked journal=" +
        inst.journal_path().string() + " target=" + inst.live().string() + "\n";
    EXPECT_EQ(inst.out(), first);

    ASSERT_TRUE(inst.store().publish_launch_record(systemd_record(inst)));
    ASSERT_TRUE(inspect(context, Inspect{inst.request_path()}));
    // The output gathers over both calls. The first inspect printed one line; the second prints
    // that line again and adds the owner's line because a record now exists.
    EXPECT_EQ(inst.out(), first + first +
                              "launch_owner=Systemd:User:norvo-update-tx1.service "
                              "declaration=none stdout=" +
                              (inst.requests() / ".tx1-updater.out.log").string() + " stderr=" +
                              (inst.requests() / ".tx1-updater.err.log").string() + "\n");
}

TEST(UpdaterInspect, AnUnreadableJournalPrintsNothing) {
    Installation inst;
    inst.prepare(S::staged_health_checked);
    // The journal is there but is not complete JSON. It gives the same opening words as a missing
    // one, and again nothing is printed.
    testing::write_text(inst.journal_path(), "{", fs::perms(0644));
    auto context = inst.context();
    auto r = inspect(context, Inspect{inst.request_path()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("read update journal: ", 0), 0u) << r.error();
    EXPECT_TRUE(inst.out().empty());
}

TEST(UpdaterCleanup, RemovesAStaleTransientServiceAndItsRecord) {
    Installation inst;
    inst.prepare(S::staged_health_checked);
    // The claimer has ended, the journal has not gone past staging and the action is to apply,
    // which together make the leftovers stale enough to clean.
    claim_as(inst, reaped_pid(), 1'700'000'000);
    ASSERT_TRUE(inst.store().publish_launch_record(systemd_record(inst)));
    // The unit is still loaded, its process gone.
    testing::write_text(inst.bin() / "unit.norvo-update-tx1.service" / "exec", "/bin/true",
                        fs::perms(0644));
    auto context = inst.context();

    auto cleaned = cleanup(context, Cleanup{inst.request_path(), "r1"});

    ASSERT_TRUE(cleaned) << cleaned.error();
    // The first line is the one a helper also writes when it removes its own unit; the second is
    // added by the cleanup command.
    EXPECT_EQ(inst.out(),
              "cleaned request=r1 manager=systemd owner=norvo-update-tx1.service\n"
              "cleaned stale request=r1 transaction=tx1 owner=norvo-update-tx1.service\n");
    auto calls = inst.log("systemctl");
    // The first call's words are left open. The two that change the unit must come in this order,
    // since a unit that ends as failed stays loaded until its failed state is reset.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "--user stop norvo-update-tx1.service");
    EXPECT_EQ(calls[2], "--user reset-failed norvo-update-tx1.service");
    EXPECT_FALSE(*inst.store().launch_record_exists("r1"));
    // The claim stays for requeue.
    EXPECT_TRUE(fs::exists(inst.requests() / ".r1.claimed"));
    EXPECT_TRUE(fs::exists(inst.requests() / ".r1.claim.json"));
}

TEST(UpdaterCleanup, RefusesWhileAnythingMayStillRun) {
    // The flags set up the leftovers: whether there is a claim, whether its claimer lives and
    // whether the unit has a process.
    struct Case {
        std::string name;
        bool claim;
        bool claimer_alive;
        bool unit_alive;
        HelperAction action;
        std::string error;  // how it begins
    };

    auto const self = std::to_string(::getpid());
    // In each row one thing stands in the way, so the message shows which check refused.
    // "Recovery" has a dead claimer, no live unit and a harmless journal state, and is refused for
    // its action alone.
    for (auto const& c : std::vector<Case>{
             {"NoClaim", false, false, false, HelperAction::apply, "read helper claim: "},
             {"LiveClaimer", true, true, false, HelperAction::apply,
              "helper claimer pid " + self +
                  " is still alive; refusing to clean a live native owner"},
             {"LiveUnit", true, false, true, HelperAction::apply,
              "systemd one-shot owner norvo-update-tx1.service still has a live process; "
              "refusing stale cleanup"},
             {"Recovery", true, false, false, HelperAction::recover,
              "stale native owner is not safe to clean: action=Recover state=StagedHealthChecked; "
              "activation may have started"}}) {
        SCOPED_TRACE(c.name);
        Installation inst;
        inst.prepare(S::staged_health_checked, c.action);
        if (c.claim) {
            // The test's own pid is sure to be alive while the command looks at it.
            claim_as(inst, c.claimer_alive ? static_cast<std::uint32_t>(::getpid()) : reaped_pid(),
                     1'700'000'000);
        }
        ASSERT_TRUE(inst.store().publish_launch_record(systemd_record(inst)));
        if (c.unit_alive) {
            // The unit gets the old service program and is really started, so that it has a live
            // process although the claimer is dead.
            testing::write_text(inst.bin() / "unit.norvo-update-tx1.service" / "exec",
                                NORVO_TEST_SERVICE_OLD, fs::perms(0644));
            inst.systemctl({"start", "norvo-update-tx1.service"});
        }
        auto context = inst.context();
        auto cleaned = cleanup(context, Cleanup{inst.request_path(), "r1"});
        ASSERT_FALSE(cleaned);
        EXPECT_EQ(cleaned.error().rfind(c.error, 0), 0u) << cleaned.error();
        // A refused cleanup leaves the record, so it can be tried again once the process is gone.
        EXPECT_TRUE(*inst.store().launch_record_exists("r1"));
    }
}

TEST(UpdaterCleanup, ALaunchdJobNoLongerKnownLosesItsDeclarationAndRecord) {
    Installation inst;
    fs::create_symlink(
        fs::path(NORVO_UPDATER_SUPPORT) / "../../../lifecycle/tests/support/fake_launchctl",
        inst.bin() / "launchctl");
    inst.prepare(S::staged_health_checked);
    claim_as(inst, reaped_pid(), 1'700'000'000);
    auto const declaration = inst.requests() / ".tx1-updater.plist";
    // The declaration stands where launch puts it, beside the request and with mode 0600; its
    // content does not matter to this test.
    testing::write_text(declaration, "<plist/>", fs::perms(0600));
    // Takes over the ids, scope and log paths, and changes only what makes the owner a launchd
    // job.
    auto record = systemd_record(inst);
    record.owner_kind = norvo_update::OwnerKind::launch_agent;
    record.owner_id = "example.norvo.update.tx1";
    record.declaration_path = declaration;
    ASSERT_TRUE(inst.store().publish_launch_record(record));
    auto context = inst.context();

    auto cleaned = cleanup(context, Cleanup{inst.request_path(), "r1"});

    ASSERT_TRUE(cleaned) << cleaned.error();
    EXPECT_EQ(inst.out(),
              "cleaned request=r1 manager=launchd owner=example.norvo.update.tx1\n"
              "cleaned stale request=r1 transaction=tx1 "
              "owner=example.norvo.update.tx1\n");
    EXPECT_FALSE(fs::exists(declaration));
    EXPECT_FALSE(*inst.store().launch_record_exists("r1"));
    // Only looked: launchd did not know the job, so nothing was booted out.
    auto calls = inst.log("launchctl");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rfind("print ", 0), 0u);

    // A declaration outside the request folder is refused before anything is touched.
    ASSERT_TRUE(inst.store().discard_launch_record("r1"));
    // The file name is unchanged and only the folder differs, so the refusal can only be about the
    // place.
    record.declaration_path = inst.root() / ".tx1-updater.plist";
    ASSERT_TRUE(inst.store().publish_launch_record(record));
    auto outside = cleanup(context, Cleanup{inst.request_path(), "r1"});
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "launchd declaration is outside the helper request directory");
}

TEST(UpdaterRequeue, ReturnsAClaimExactlyAsOldAsTheLimit) {
    Installation inst;
    inst.prepare(S::staged_health_checked);
    claim_as(inst, reaped_pid(), 1'700'000'000);
    auto context = inst.context();
    // The clock is replaced to hit the limit exactly. The claim was made at 1'700'000'000, so this
    // time gives an age of 299 seconds, one short of 300. The refusal leaves the claim as it was,
    // and the second try below works on the same one.
    context.unix_seconds = [] { return std::expected<std::uint64_t, std::string>(1'700'000'299); };
    auto young = requeue(context, Requeue{inst.request_path(), "r1", 300});
    ASSERT_FALSE(young);
    EXPECT_EQ(young.error(), "helper claim is only 299s old; refusing to requeue before 300s");

    // One second later the age is 300, equal to the limit, and that is enough: the limit is
    // inclusive.
    context.unix_seconds = [] { return std::expected<std::uint64_t, std::string>(1'700'000'300); };
    auto done = requeue(context, Requeue{inst.request_path(), "r1", 300});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(inst.out(), "requeued request=r1 transaction=tx1 age_seconds=300\n");
    // The request must be readable from its usual place and unchanged, and both claim files must
    // be gone, or the next helper could not claim it afresh.
    auto back = inst.store().read();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, inst.request());
    EXPECT_FALSE(fs::exists(inst.requests() / ".r1.claimed"));
    EXPECT_FALSE(fs::exists(inst.requests() / ".r1.claim.json"));
}

TEST(UpdaterRequeue, RefusesWhatMayStillBeRunning) {
    // `now` is the time the command is given and `limit` the age in seconds from which a claim
    // counts as stale.
    struct Case {
        std::string name;
        S state;
        bool claimer_alive;
        bool record;
        std::uint64_t now;
        std::uint64_t limit;
        std::string error;
    };

    auto const self = std::to_string(::getpid());
    // Where the clock stands at 1'700'000'900 the claim is 900 seconds old, so its age is not what
    // stops those rows. In "Future" the clock is one second before the claim: an unsigned
    // subtraction would wrap round to a huge age and make the claim look stale, so this has to be
    // refused before any age is computed.
    for (auto const& c : std::vector<Case>{
             {"Zero", S::staged_health_checked, false, false, 1'700'000'900, 0,
              "stale_after_seconds must be greater than zero"},
             {"Record", S::staged_health_checked, false, true, 1'700'000'900, 300,
              "native owner launch record exists; inspect or reconcile the manager before "
              "requeue"},
             {"Future", S::staged_health_checked, false, false, 1'699'999'999, 300,
              "helper claim timestamp is in the future"},
             {"LiveClaimer", S::staged_health_checked, true, false, 1'700'000'900, 300,
              "helper claimer pid " + self + " is still alive; refusing to run a second helper"},
             {"Activating", S::activation_started, false, false, 1'700'000'900, 300,
              "claim is not safe to requeue: action=Apply state=ActivationStarted; activation "
              "may have started"}}) {
        SCOPED_TRACE(c.name);
        Installation inst;
        inst.prepare(c.state);
        claim_as(inst, c.claimer_alive ? static_cast<std::uint32_t>(::getpid()) : reaped_pid(),
                 1'700'000'000);
        if (c.record) {
            ASSERT_TRUE(inst.store().publish_launch_record(systemd_record(inst)));
        }
        auto context = inst.context();
        // The time is copied into the function, which then gives the same answer however often it
        // is asked.
        context.unix_seconds = [now = c.now] {
            return std::expected<std::uint64_t, std::string>(now);
        };
        auto r = requeue(context, Requeue{inst.request_path(), "r1", c.limit});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // The claim stays in place after a refusal, so a second helper cannot pick up the request.
        EXPECT_TRUE(fs::exists(inst.requests() / ".r1.claimed"));
    }
}

// Skips its tests unless the effective user is root. Besides the reason given below, the tests
// hand files to another user, which an ordinary user may not do.
class UpdaterAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the owner checks apply only to a root updater";
        }
    }
};

// Publishes the request again with its journal naming `lock` as the update lock.
void relock(Installation& inst, fs::path const& lock) {
    // The lock's path stands in both the journal and the request. The old request is taken away,
    // then both are written with the same new path so that they agree.
    fs::remove(inst.request_path());
    auto j = inst.journal(S::staged_health_checked);
    j.context->reconcile_lock_path = lock;
    inst.save(j);
    auto r = inst.request();
    r.reconcile_lock_path = lock;
    inst.publish(r);
}

TEST_F(UpdaterAsRoot, RefusesFilesAnotherUserCouldSwap) {
    // `spoil` damages an installation that was in order until then, and `says` is a part of the
    // message it must lead to.
    struct Case {
        std::string name;
        std::function<void(Installation&)> spoil;
        std::string says;
    };

    // The id 65534 serves as a user and group other than root. Each row gives that user, or a
    // group, a way to change or redirect one path the updater relies on, while the file's content
    // stays good.
    for (auto const& c : std::vector<Case>{
             {"ForeignRequestFolder",
              [](Installation& inst) {
                  ASSERT_EQ(::chown(inst.requests().c_str(), 65534, 65534), 0);
              },
              "helper request directory can be changed by another user"},
             {"LinkedJournal",
              [](Installation& inst) {
                  // The journal's content and its final file are unchanged; only the last step of
                  // the path is now a link, and that is enough to refuse it.
                  auto real = inst.root() / "real-journal.json";
                  fs::rename(inst.journal_path(), real);
                  fs::create_symlink(real, inst.journal_path());
              },
              "read update journal: "},
             {"GroupWritableStagedFile",
              [](Installation& inst) { fs::permissions(inst.staged(), fs::perms(0775)); },
              "staged artifact is writable by group or others"},
             {"ForeignLockFolder",
              [](Installation& inst) {
                  auto folder = inst.dir() / "ulock";
                  fs::create_directories(folder);
                  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
                  relock(inst, folder / "daemon.reconcile.lock");
              },
              "update/reconcile lock can be changed by another user: "},
             {"LockFolderMissingUnderAForeignOne",
              [](Installation& inst) {
                  // Neither "a" nor "b" exists, so the check must judge the nearest folder that
                  // does. The refusal has to come before they are made; the end of the loop looks
                  // for "a".
                  auto folder = inst.dir() / "ulock";
                  fs::create_directories(folder);
                  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
                  relock(inst, folder / "a" / "b" / "daemon.reconcile.lock");
              },
              "update/reconcile lock can be changed by another user: "},
             {"LockFolderLinkedByAnotherUser",
              [](Installation& inst) {
                  // The link leads to a folder of root's, so a check of the resolved folder alone
                  // would pass. The link and the folder it lies in belong to the other user, who
                  // could point it elsewhere afterwards.
                  auto folder = inst.dir() / "ulock";
                  auto rootonly = inst.dir() / "rootonly";
                  fs::create_directories(folder);
                  fs::create_directories(rootonly);
                  fs::create_symlink(rootonly, folder / "evil");
                  // lchown changes the owner of the link itself; chown would follow it and change
                  // the folder behind it.
                  ASSERT_EQ(::lchown((folder / "evil").c_str(), 65534, 65534), 0);
                  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
                  relock(inst, folder / "evil" / "daemon.reconcile.lock");
              },
              "update/reconcile lock can be changed by another user: "},
             {"LockBehindAnotherUsersLinkInAnExistingSubfolder",
              [](Installation& inst) {
                  // Unlike the row above, the folder holding the link stays root's and the lock's
                  // folder exists already. Only the link in the middle of the path is foreign, so
                  // its owner has to be checked as well.
                  auto folder = inst.dir() / "ulock";
                  auto rootonly = inst.dir() / "rootonly";
                  fs::create_directories(folder);
                  fs::create_directories(rootonly / "sub");
                  fs::create_symlink(rootonly, folder / "evil");
                  ASSERT_EQ(::lchown((folder / "evil").c_str(), 65534, 65534), 0);
                  relock(inst, folder / "evil" / "sub" / "daemon.reconcile.lock");
              },
              "update/reconcile lock can be changed by another user: "},
             {"StagedFileThroughALinkAnotherUserOwns",
              [](Installation& inst) {
                  // The staged file and the folder holding the link are in order; the link alone
                  // belongs to the other user.
                  auto folder = inst.dir() / "u";
                  fs::create_directories(folder);
                  fs::create_symlink(inst.staged().parent_path(), folder / "st");
                  ASSERT_EQ(::lchown((folder / "st").c_str(), 65534, 65534), 0);
                  auto j = inst.journal(S::staged_health_checked);
                  // Only the journal names the staged file through the link, so the request can
                  // stay as published.
                  j.staging_path = folder / "st" / inst.staged().filename();
                  inst.save(j);
              },
              "staged artifact can be changed by another user: "},
             {"StagedFileInAFolderAnotherUserOwns",
              [](Installation& inst) {
                  // The reverse of the row above: the link is root's, but it lies in the other
                  // user's folder, and a folder's owner can replace what is in it.
                  auto folder = inst.dir() / "u";
                  fs::create_directories(folder);
                  fs::create_symlink(inst.staged().parent_path(), folder / "st");
                  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
                  auto j = inst.journal(S::staged_health_checked);
                  j.staging_path = folder / "st" / inst.staged().filename();
                  inst.save(j);
              },
              "staged artifact can be changed by another user: "}}) {
        SCOPED_TRACE(c.name);
        Installation inst;
        inst.prepare(S::staged_health_checked);
        c.spoil(inst);
        auto context = inst.context();
        auto ran = run(context, norvo_updater::Run{inst.request_path()});
        ASSERT_FALSE(ran);
        // The shared opening shows that the check for root refused the run; the row's own words
        // then show which path was at fault.
        EXPECT_EQ(ran.error().rfind("refuse helper files as root: ", 0), 0u) << ran.error();
        EXPECT_NE(ran.error().find(c.says), std::string::npos) << ran.error();
        // Nothing moved and nothing ran.
        EXPECT_TRUE(fs::exists(inst.request_path()));
        // The checks come before the claim, so the request is still free, no result is written,
        // the service is not touched and the old program is in place.
        EXPECT_FALSE(fs::exists(inst.requests() / ".r1.claimed"));
        EXPECT_FALSE(fs::exists(inst.requests() / ".r1.result.json"));
        EXPECT_TRUE(inst.log("systemctl").empty());
        EXPECT_EQ(read_text(inst.live()), read_text(NORVO_TEST_SERVICE_OLD));
        // Launch must refuse the same installation without starting a unit. The lock paths are
        // looked at after both commands, so neither may have created a lock through the foreign
        // folder or link.
        auto launched = launch(context, Launch{inst.request_path()});
        ASSERT_FALSE(launched);
        EXPECT_TRUE(inst.log("systemd-run").empty());
        EXPECT_FALSE(fs::exists(inst.dir() / "rootonly" / "daemon.reconcile.lock"));
        EXPECT_FALSE(fs::exists(inst.dir() / "rootonly" / "sub" / "daemon.reconcile.lock"));
        EXPECT_FALSE(fs::exists(inst.dir() / "ulock" / "daemon.reconcile.lock"));
        EXPECT_FALSE(fs::exists(inst.dir() / "ulock" / "a"));
    }
}

// The real desktop layout decision, as the installed updater makes it: a program of root's in
// folders only root can change, outside root's home, is a system installation no desktop app
// carries, and updates alone.
TEST_F(UpdaterAsRoot, AppliesASystemInstallationWithTheRealLayoutDecision) {
    Installation inst;
    inst.prepare(S::staged_health_checked);
    // The old program has to be running, so that the update replaces a live service.
    inst.start_service();
    auto context = inst.context();
    // Clearing the guard leaves the decision to the updater's own check. The other tests here keep
    // the one that came with the context.
    context.single_file_guard = nullptr;

    auto ran = run(context, norvo_updater::Run{inst.request_path()});

    ASSERT_TRUE(ran) << ran.error() << inst.err();
    EXPECT_EQ(inst.load().state, S::committed);
    EXPECT_EQ(read_text(inst.live()), read_text(NORVO_TEST_SERVICE_NEW));
    auto result = inst.result();
    ASSERT_TRUE(result);
    // The stored error is printed on failure, since the outcome alone would not say why.
    EXPECT_EQ(result->outcome, helper::HelperOutcome::succeeded) << result->error.value_or("");
}

}  // namespace
}  // namespace norvo_updater
