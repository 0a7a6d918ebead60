/*
 * Runs whole installations from a staged release in a temporary home and checks the files left
 * after success, refusal, a failed file-system step and a killed process. Control goes from
 * accept_stage through install, which swaps the program, keeps the previous one and writes the
 * records under `updates/`. Signing requirements, the version answer, the layout and the file
 * system are passed in through InstallDeps, so a test can steer each of them. The closures there
 * read the fixture's state when they are called, so changing that state later still takes effect.
 * The last tests cover small helpers directly.
 */
#include "machine/selfupdate/install.hpp"

#include <cstring>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/testing/fault_plan.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "machine/selfupdate/state.hpp"
#include "machine/selfupdate/trial.hpp"
#include "platform/unique_fd.hpp"
#include "support/desktop_home.hpp"
#include "support/release_fixture.hpp"
#include "support/run.hpp"
#include "update/tests/support/faulty_file_system.hpp"

namespace {

using namespace norvo_machine::selfupdate;
using fixture::ReleaseFixture;
using norvo_base::testing::read_bytes;
using norvo_base::testing::TempDir;

// Requirements as a table gives them; a program missing from it has none.
class TableSigner final : public Signer {
public:
    // The key is the file's content, not its path, so a program keeps its requirement when it is
    // staged, renamed or put back.
    std::map<std::string, std::string> by_content;

    std::expected<std::string, std::string> requirement(
        std::filesystem::path const& program) const override {
        auto const it = by_content.find(read_bytes(program));
        if (it == by_content.end()) {
            return std::unexpected(program.string() + " has no designated requirement");
        }
        return it->second;
    }
};

// Declaration order matters here: `config` is built from `dir`, `home` from both, and `program`
// from `home`.
struct Install : ::testing::Test {
    TempDir dir;
    ReleaseFixture f;
    std::filesystem::path config = dir.path() / "config";
    fixture::DesktopHome home{dir.path(), config};
    std::filesystem::path program = home.placed();
    std::string const new_bytes = "new program";
    std::shared_ptr<TableSigner> signer = std::make_shared<TableSigner>();
    std::string answer = "norvo 0.1.26 (abc 2026-12-01)";

    void SetUp() override {
        dir.write(".local/bin/norvo", "old program");
        dir.write("stage/norvo", new_bytes);
        fixture::ArtifactSpec spec;
        spec.bytes = new_bytes;
        dir.write("stage/release.json", f.document("0.1.26", 9, {spec}));
        // The two digest requirements differ, as they must for different bytes, and the install
        // still succeeds with them. A change between two pinned teams is refused, as the refusal
        // tests below show.
        signer->by_content = {{"old program", "cdhash H\"old\""}, {new_bytes, "cdhash H\"new\""}};
    }

    InstallDeps deps(norvo_update::FileSystem const* fs = nullptr) {
        InstallDeps d;
        d.signer = signer;
        d.layout = home.layout();
        // Captures the fixture and reads `answer` at the time of the call, so a test may set
        // `answer` before or after it builds the deps.
        d.version =
            [this](std::filesystem::path const&) -> std::expected<std::string, std::string> {
            return answer;
        };
        // Without a file system the default of InstallDeps stays in place; only the fault tests
        // pass one.
        if (fs != nullptr) {
            d.fs = fs;
        }
        return d;
    }

    std::expected<std::string, std::string> install_staged(InstallDeps d) {
        auto accepted =
            accept_stage(config, dir.path() / "stage", false, "linux", "x86_64", f.context());
        // An ASSERT cannot stand here: it returns without a value, and this function has to return
        // one.
        EXPECT_TRUE(accepted) << accepted.error();
        return fixture::run(install(config, program, std::move(*accepted), std::move(d)));
    }

    // No staged program or temporary file is left beside the program or in updates/.
    void expect_no_leftovers(std::string const& what) {
        for (auto const& folder : {program.parent_path(), config / "updates"}) {
            // A refusal can come before anything was recorded, and then `updates/` does not exist
            // and cannot be listed.
            if (!std::filesystem::exists(folder)) {
                continue;
            }
            for (auto const& name : norvo_base::testing::names_in(folder)) {
                // `.norvo-notes` shares the prefix of staged downloads but belongs to the user, so
                // it does not count as a leftover.
                EXPECT_FALSE((name.starts_with(".norvo-") && name != ".norvo-notes") ||
                             name.ends_with(".tmp"))
                    << what << ": " << name;
            }
        }
    }
};

TEST_F(Install, ReplacesTheProgramKeepsThePreviousAndOpensATrial) {
    auto installed = install_staged(deps());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, "0.1.26");
    EXPECT_EQ(read_bytes(program), new_bytes);
    EXPECT_EQ(read_bytes(kept_path(program)), "old program");
    // The exact bytes pin the key order and show that no `bundle` key is written when only the
    // program was replaced.
    EXPECT_EQ(read_bytes(config / "updates/trial.json"), R"({"version":"0.1.26","starts":0})");
    EXPECT_EQ(last_accepted(config), 9u);
    EXPECT_EQ(norvo_base::testing::mode_of(program), 0755);
    expect_no_leftovers("success");
}

TEST_F(Install, RefusalsBeforeTheReplacementChangeNothing) {
    struct Case {
        std::string name;
        std::string answer;
        std::map<std::string, std::string> requirements;
        std::string error;
    };

    // An empty field has a meaning of its own: an empty answer stands for a correct one, empty
    // requirements keep the table as it is, and an empty error selects the comparison by start and
    // end. The first case shows that the version alone is not enough: "norvo 0.1.26" is refused,
    // while "norvo 0.1.26 (abc)" passes.
    std::vector<Case> const cases = {
        {"version without a suffix",
         "norvo 0.1.26",
         {},
         R"(the downloaded program says "norvo 0.1.26", not 0.1.26)"},
        {"another version",
         "norvo 0.1.27 (x)",
         {},
         "the downloaded program says \"norvo 0.1.27 (x)\", not 0.1.26"},
        {"team pinned",
         "",
         {{"old program", "certificate leaf[subject.OU] = T1"},
          {"new program", "certificate leaf[subject.OU] = T2"}},
         "the downloaded program is not signed like the installed one: the installed program "
         "requires `certificate leaf[subject.OU] = T1`, the new one `certificate "
         "leaf[subject.OU] = T2`; replacing it would lose the keychain keys and the privacy "
         "grants"},
        {"new unsigned", "", {{"old program", "adhoc"}}, ""},
    };
    for (auto const& c : cases) {
        answer = c.answer.empty() ? "norvo 0.1.26 (abc)" : c.answer;
        if (!c.requirements.empty()) {
            // The table is not reset between cases, so those that need the one from SetUp come
            // first.
            signer->by_content = c.requirements;
        }
        auto installed = install_staged(deps());
        ASSERT_FALSE(installed) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(installed.error(), c.error) << c.name;
        } else {
            // The middle of this text is the path of the staged program, so only its two ends are
            // compared.
            EXPECT_TRUE(installed.error().starts_with(
                "the downloaded program is not signed like the installed one: "))
                << installed.error();
            EXPECT_TRUE(installed.error().ends_with("has no designated requirement"))
                << installed.error();
        }
        EXPECT_EQ(read_bytes(program), "old program") << c.name;
        EXPECT_FALSE(std::filesystem::exists(kept_path(program))) << c.name;
        EXPECT_FALSE(std::filesystem::exists(config / "updates/trial.json")) << c.name;
        expect_no_leftovers(c.name);
    }
}

TEST_F(Install, AFailedStepKeepsTheProgramAndItsKeptCopyWhole) {
    // Pass n makes step n fail. The loop has no fixed count: the first pass in which the plan does
    // not fire had no step left to fail, so it must succeed, and it ends the loop.
    for (int step = 0;; ++step) {
        // Each attempt starts from the same files.
        dir.write(".local/bin/norvo", "old program");
        // An older kept copy is already there, so the passes also cover a fault while one kept
        // copy replaces another.
        dir.write(".local/bin/norvo.prev", "older program");
        std::filesystem::remove(config / "updates/trial.json");
        std::filesystem::remove(config / "updates/release-accepted.json");
        norvo_base::testing::FaultPlan plan(step);
        norvo_update::testing::FaultyFileSystem fs(plan);
        auto installed = install_staged(deps(&fs));
        auto const what = "step " + std::to_string(step) + " " + plan.failed_step();
        if (!plan.fired()) {
            ASSERT_TRUE(installed) << installed.error();
            break;
        }
        auto const prev = read_bytes(kept_path(program));
        // A fault need not fail the install. If it reports success all the same, the new program
        // and the new kept copy must both be in place.
        if (installed) {
            EXPECT_EQ(read_bytes(program), new_bytes) << what;
            EXPECT_EQ(prev, "old program") << what;
        } else {
            EXPECT_EQ(read_bytes(program), "old program") << what;
            // The kept copy may already have been renewed when a later step failed. Either content
            // is right as long as it is whole.
            EXPECT_TRUE(prev == "older program" || prev == "old program") << what << ": " << prev;
            auto trial = record::read_trial(config);
            // `trial` means the read worked and `!*trial` that there is no record, so an
            // unreadable trial.json fails here as well.
            EXPECT_TRUE(trial && !*trial) << what;
        }
        expect_no_leftovers(what);
    }
}

// A self-update killed at any step leaves at most the program's kin beside it; the next
// start (or the next install) clears the download and the half copy, and only those.
TEST_F(Install, WhatAKilledInstallLeavesGoesAtTheNextStartOrAttempt) {
    dir.write(".local/bin/.norvo-notes", "mine");
    for (int step = 0;; ++step) {
        SCOPED_TRACE(step);
        dir.write(".local/bin/norvo", "old program");
        std::filesystem::remove(kept_path(program));
        std::filesystem::remove(config / "updates/trial.json");
        std::filesystem::remove(config / "updates/release-accepted.json");
        // The simulated crash ends a whole process, so the install runs in a child and the parent
        // judges only by the exit status and the files. The child leaves through `_exit`, which
        // runs no destructors, so the fixture and its folder stay with the parent.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            norvo_base::testing::FaultPlan plan(
                norvo_base::testing::FaultPlan::Options{.crash_after = step});
            norvo_update::testing::FaultyFileSystem fs(plan);
            auto installed = install_staged(deps(&fs));
            ::_exit(installed ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The simulated crash ends with an exit status and not by a signal, so this holds for
        // killed and finished children alike.
        ASSERT_TRUE(WIFEXITED(status));
        auto const program_now = read_bytes(program);
        EXPECT_TRUE(program_now == "old program" || program_now == new_bytes) << program_now;
        // Taken before the cleanup, to show below that the cleanup leaves a finished kept copy
        // alone.
        auto const kept_before =
            std::filesystem::exists(kept_path(program)) ? read_bytes(kept_path(program)) : "";
        clear_leftovers(program);
        // The state files' own temporaries go when the file is next written, as below.
        std::vector<std::string> expected{".norvo-notes", "norvo"};
        // An empty kept copy reads like a missing one. It would then fail the listing below, where
        // `norvo.prev` would appear without being expected.
        if (!kept_before.empty()) {
            expected.emplace_back("norvo.prev");
        }
        EXPECT_EQ(norvo_base::testing::names_in(program.parent_path()), expected);
        EXPECT_EQ(read_bytes(program), program_now);
        if (!kept_before.empty()) {
            EXPECT_EQ(read_bytes(kept_path(program)), kept_before);
        }
        EXPECT_EQ(read_bytes(program.parent_path() / ".norvo-notes"), "mine");
        if (WEXITSTATUS(status) == 0) {
            break;
        }
        // Status 0 has ended the loop above, so only the crash status may remain. An install that
        // returned an error exits with 1 and fails here.
        ASSERT_EQ(WEXITSTATUS(status), norvo_base::testing::FaultPlan::crash_status);
    }
    // An attempt clears them too, whatever version they were of.
    dir.write(".local/bin/norvo", "old program");
    std::filesystem::remove(config / "updates/release-accepted.json");
    std::filesystem::remove(config / "updates/trial.json");
    // Three shapes of name are planted: a staged download, and the temporary of the kept copy in a
    // plain form and in a hidden form with a hexadecimal part.
    dir.write(".local/bin/.norvo-0.1.24.new", "half download");
    dir.write(".local/bin/norvo.prev.tmp", "half copy");
    dir.write(".local/bin/.norvo.prev.0123456789abcdef.tmp", "half copy");
    auto installed = install_staged(deps());
    ASSERT_TRUE(installed) << installed.error();
    expect_no_leftovers("after an attempt");
}

// Two installs of one version stage the same name: the second, started while the first checks
// its download, is refused and touches none of the first's files, which installs its own.
TEST_F(Install, ASecondInstallWhileOneRunsIsRefusedAndChangesNothing) {
    std::string const other_bytes = "another new program";
    dir.write("other/norvo", other_bytes);
    fixture::ArtifactSpec spec;
    spec.bytes = other_bytes;
    // The same version makes both installs stage under one name. The same metadata number lets
    // this release pass the replay rule again at the end of the test, when 9 is already recorded.
    dir.write("other/release.json", f.document("0.1.26", 9, {spec}));
    signer->by_content[other_bytes] = "cdhash H\"other\"";
    auto install_other = [&] {
        auto accepted =
            accept_stage(config, dir.path() / "other", true, "linux", "x86_64", f.context());
        EXPECT_TRUE(accepted) << accepted.error();
        return fixture::run(install(config, program, std::move(*accepted), deps()));
    };

    // The outer optional tells whether the second install was attempted at all, the inner value
    // how it ended.
    std::optional<std::expected<std::string, std::string>> second;
    std::string staged_after_second;
    auto first = deps();
    // install asks for the version while its download is staged and its lock is held, so this
    // callback is the place to start a second install in the middle of the first.
    first.version =
        [&](std::filesystem::path const& staged) -> std::expected<std::string, std::string> {
        second = install_other();
        // Both installs would use this path, so its bytes show whether the refused one wrote over
        // the first one's download.
        staged_after_second = read_bytes(staged);
        return answer;
    };
    auto installed = install_staged(first);

    ASSERT_TRUE(installed) << installed.error();
    ASSERT_TRUE(second);
    ASSERT_FALSE(*second);
    // Both installs run in this process, so the lock names our own process id. It has to refuse a
    // second holder within one process, not only one from another.
    EXPECT_EQ(second->error(), fmt::format("another update is running (process {}); try again "
                                           "once it has ended",
                                           ::getpid()));
    EXPECT_EQ(staged_after_second, new_bytes);
    EXPECT_EQ(read_bytes(program), new_bytes);
    EXPECT_EQ(read_bytes(kept_path(program)), "old program");
    expect_no_leftovers("after the refused one");
    // The lock went with the first install.
    auto again = install_other();
    // The first install's trial is still on record here, so an open trial does not block a further
    // install.
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read_bytes(program), other_bytes);
}

TEST_F(Install, LayoutsThatMustNotUpdateAndUnnotarizedPayloadsAreRefusedFirst) {
    namespace desktop = norvo_update_macos::desktop;

    struct Case {
        std::string name;
        std::function<void(Accepted&, InstallDeps&)> arrange;
        std::string error;
    };

    std::vector<Case> const cases = {
        {"a window's socket beside the placed copy",
         [this](Accepted&, InstallDeps&) { dir.write("config/app.sock", ""); },
         std::string(desktop::layout_foreign)},
        {"an app that carries another program",
         [this](Accepted&, InstallDeps&) {
             dir.write("Applications/norvo.app/Contents/Helpers/norvo", "another program");
         },
         std::string(desktop::copy_not_the_apps)},
        {"a program that is not the placed copy",
         [this](Accepted&, InstallDeps&) { program = dir.write("opt/norvo", "old program"); },
         std::string(desktop::layout_unknown)},
        {"a macOS payload without notarization",
         [](Accepted& a, InstallDeps&) { a.machine.platform = "macos"; },
         "macOS update payload lacks notarization evidence"},
        {"a layout that changes while the program is checked",
         [this](Accepted&, InstallDeps& d) {
             // The first question gets the real layout and each later one a Deferred, so the case
             // passes only if install asks again after its first check. The counter sits behind a
             // shared_ptr because InstallDeps is copied on its way into install, and the copies
             // have to count together.
             auto asked = std::make_shared<int>(0);
             d.layout = [asked, real = home.layout()](std::filesystem::path const& p) {
                 return ++*asked == 1 ? real(p) : desktop::Deferred{"gone"};
             };
         },
         std::string(desktop::layout_unknown)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases leave a socket, an app folder or another `program` behind. All three are reset
        // here so that each refusal comes from its own arrangement.
        std::filesystem::remove_all(dir.path() / "config");
        std::filesystem::remove_all(dir.path() / "Applications");
        program = home.placed();
        auto accepted =
            accept_stage(config, dir.path() / "stage", false, "linux", "x86_64", f.context());
        ASSERT_TRUE(accepted) << accepted.error();
        auto d = deps();
        // Runs after the release was accepted, so the refusal has to come from install itself. A
        // platform set to macos before that would already fail acceptance for linux.
        c.arrange(*accepted, d);
        auto installed = fixture::run(install(config, program, std::move(*accepted), d));
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), c.error);
        EXPECT_EQ(read_bytes(program), "old program");
        EXPECT_FALSE(std::filesystem::exists(kept_path(program)));
        EXPECT_FALSE(std::filesystem::exists(config / "updates/trial.json"));
        expect_no_leftovers(c.name);
    }
}

// The placed program as the copy an installed app carries, and bundle tools that unpack a
// prepared new app and say what the test wants of its signature and version.
struct AppInstall : Install {
    std::filesystem::path app = home.app();
    std::filesystem::path tools = dir.path() / "tools";

    void SetUp() override {
        Install::SetUp();
        // The same bytes as the placed program, because a helper that differs from it makes
        // install refuse the layout.
        dir.write("Applications/norvo.app/Contents/Helpers/norvo", "old program");
        // The empty files `old` and `new` mark the two bundles, so a test can tell which one lies
        // at a path.
        dir.write("Applications/norvo.app/old", "");
        dir.write("new/norvo.app/Contents/Helpers/norvo", new_bytes);
        dir.write("new/norvo.app/new", "");
        fixture::ArtifactSpec machine;
        machine.bytes = new_bytes;
        fixture::ArtifactSpec zip;
        zip.id = "norvo-app";
        zip.component = "app";
        zip.format = "app-zip";
        zip.file = "norvo.app.zip";
        zip.bytes = "zip bytes";
        // Not a real archive: only its size and digest have to match the release, because the
        // ditto script ignores the file's content.
        dir.write("stage/norvo.app.zip", zip.bytes);
        dir.write("stage/release.json", f.document("0.1.26", 9, {machine, zip}));
        auto const t = tools.string();
        // `$4` is the destination folder in the call this script answers. It copies the prepared
        // app there in place of unpacking.
        dir.script("tools/ditto", "mkdir -p \"$4\" && cp -R '" + (dir.path() / "new").string() +
                                      "/norvo.app' \"$4/\"\n");
        // While a file named `unsigned` exists, each codesign call fails. Otherwise `-dv` prints
        // the identity on standard error, where the real tool writes it too, and other calls
        // succeed silently.
        dir.script("tools/codesign",
                   "[ -e '" + t + "/unsigned' ] && { echo 'invalid signature' >&2; exit 1; }\n" +
                       "[ \"$1\" = -dv ] && printf 'Identifier=example.norvo.app\\n" +
                       "TeamIdentifier=NRV0EXMPL1\\n' >&2\nexit 0\n");
        // The PlistBuddy script reads this file at each call, so a test changes the bundle's
        // version by rewriting it.
        dir.write("tools/version", "0.1.26\n");
        dir.script("tools/PlistBuddy", "cat '" + t + "/version'\n");
        dir.script("tools/spctl", "exit 0\n");
        // Appends one line per call, so the log shows how often the tool ran, and a missing log
        // means it never did.
        dir.script("tools/open", "echo \"$@\" >> '" + t + "/open.log'\n");
    }

    InstallDeps app_deps(norvo_update::FileSystem const* fs = nullptr) {
        auto d = deps(fs);
        d.tools = {.ditto = tools / "ditto",
                   .codesign = tools / "codesign",
                   .plist_buddy = tools / "PlistBuddy",
                   .spctl = tools / "spctl",
                   .open = tools / "open"};
        return d;
    }

    // The old app and program in place, nothing of the update left beside them.
    void expect_old_release(std::string const& what) {
        EXPECT_EQ(read_bytes(program), "old program") << what;
        EXPECT_TRUE(std::filesystem::exists(app / "old")) << what;
        // The listing must be exactly the one app: a staging folder or a kept `norvo.app.prev`
        // beside it would fail the check.
        EXPECT_EQ(norvo_base::testing::names_in(app.parent_path()),
                  std::vector<std::string>{"norvo.app"})
            << what;
        auto trial = record::read_trial(config);
        EXPECT_TRUE(trial && !*trial) << what;
        expect_no_leftovers(what);
    }
};

TEST_F(AppInstall, ReplacesTheAppAndItsProgramTogether) {
    auto installed = install_staged(app_deps());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, "0.1.26");
    EXPECT_EQ(read_bytes(program), new_bytes);
    EXPECT_EQ(read_bytes(kept_path(program)), "old program");
    EXPECT_TRUE(std::filesystem::exists(app / "new"));
    EXPECT_TRUE(std::filesystem::exists(app.parent_path() / "norvo.app.prev/old"));
    EXPECT_EQ(norvo_base::testing::names_in(app.parent_path()),
              (std::vector<std::string>{"norvo.app", "norvo.app.prev"}));
    // With an app replaced, the trial names its bundle, which is how a later start can put back
    // the app along with the program.
    EXPECT_EQ(read_bytes(config / "updates/trial.json"),
              R"({"version":"0.1.26","starts":0,"bundle":")" + app.string() + R"("})");
    EXPECT_EQ(last_accepted(config), 9u);
    // No window listened on app.sock, so none was started.
    EXPECT_FALSE(std::filesystem::exists(tools / "open.log"));
    expect_no_leftovers("success");

    // The trial that fails puts both back.
    ASSERT_TRUE(record::write_trial(config, Trial{"0.1.26", 2, app.string()}));
    auto third = record::on_start(config, "0.1.26", program);
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(third->kind, Start::Kind::put_back);
    expect_old_release("put back");
}

TEST_F(AppInstall, TheRunningWindowIsAskedToRestartOnTheNewApp) {
    auto const socket_path = config / "app.sock";
    std::filesystem::create_directories(config);
    // `sun_path` holds 108 bytes on Linux and 104 on macOS, and the memcpy below checks no bounds.
    // A path under 100 also leaves room for the terminating zero that `address{}` provides.
    ASSERT_LT(socket_path.native().size(), 100u);
    norvo_platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address),
              0);
    // Listening before the thread and the install start means that a connection made early waits
    // in the queue and is not refused.
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    std::string heard;
    // Plays the running window: it takes one connection, keeps the request, answers, and removes
    // its socket.
    std::thread window([&] {
        norvo_platform::UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
        char buf[64];
        auto const n = ::read(peer.get(), buf, sizeof buf);
        // `read` gives -1 on failure, which would become a huge length when converted, so it
        // counts as nothing heard.
        heard.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        (void)::write(peer.get(), "replacing\n", 10);
        ::unlink(socket_path.c_str());
    });
    auto d = app_deps();
    // Waits between tries take no time in the test.
    d.sleep = [](std::chrono::milliseconds) {};
    auto installed = install_staged(std::move(d));
    // Joined before the assertions, because `heard` is written by the thread, and because a failed
    // ASSERT would otherwise return with the thread still joinable, which ends the process.
    window.join();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(heard, "replace\n");
    // One line means one start. `-g` keeps the app in the background, and what follows `--args`
    // goes to the app itself.
    EXPECT_EQ(read_bytes(tools / "open.log"), "-g " + app.string() + " --args --background\n");
}

TEST_F(AppInstall, RefusalsLeaveTheOldAppAndProgram) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error;
    };

    // The new app is unpacked in a folder beside the installed one, named after the version; two
    // of the error texts contain this path.
    auto const unpacked = app.parent_path() / ".norvo-update-0.1.26/unpacked/norvo.app";
    std::vector<Case> const cases = {
        {"no app in the release",
         [this] {
             fixture::ArtifactSpec machine;
             machine.bytes = new_bytes;
             dir.write("stage/release.json", f.document("0.1.26", 9, {machine}));
         },
         "the release names no app for this Mac"},
        {"a broken signature", [this] { dir.write("tools/unsigned", ""); },
         fmt::format(
             "\"{}\" \"--verify\" \"--deep\" \"--strict\" \"{}\" ended with exit status: 1: "
             "invalid signature",
             (tools / "codesign").string(), unpacked.string())},
        {"another version in the bundle", [this] { dir.write("tools/version", "0.1.27\n"); },
         unpacked.string() + " says 0.1.27, not 0.1.26"},
        {"a program that says another version", [this] { answer = "norvo 0.1.27 (x)"; },
         "the new app's program says \"norvo 0.1.27 (x)\", not 0.1.26"},
        {"a program signed by another team",
         [this] {
             signer->by_content = {{"old program", "certificate leaf[subject.OU] = T1"},
                                   {new_bytes, "certificate leaf[subject.OU] = T2"}};
         },
         "the new app's program is not signed like the installed one: the installed program "
         "requires `certificate leaf[subject.OU] = T1`, the new one `certificate "
         "leaf[subject.OU] = T2`; replacing it would lose the keychain keys and the privacy "
         "grants"},
    };
    for (auto const& c : cases) {
        // Run again for each case to restore the release document, the bundle version and the
        // signer table that a case may have changed. It touches neither `unsigned` nor `answer`,
        // so the end of the loop resets those.
        SetUp();
        c.arrange();
        auto installed = install_staged(app_deps());
        ASSERT_FALSE(installed) << c.name;
        EXPECT_EQ(installed.error(), c.error) << c.name;
        expect_old_release(c.name);
        std::filesystem::remove(tools / "unsigned");
        answer = "norvo 0.1.26 (abc)";
    }
}

TEST_F(AppInstall, AFailedStepKeepsTheAppAndTheProgramOfOneRelease) {
    for (int step = 0;; ++step) {
        // A pass that succeeded leaves the new app and its kept predecessor behind. SetUp only
        // writes files and removes none, so both folders have to go first.
        std::filesystem::remove_all(dir.path() / "Applications");
        std::filesystem::remove_all(config);
        SetUp();
        norvo_base::testing::FaultPlan plan(step);
        norvo_update::testing::FaultyFileSystem fs(plan);
        auto installed = install_staged(app_deps(&fs));
        auto const what = "step " + std::to_string(step) + " " + plan.failed_step();
        if (!plan.fired()) {
            ASSERT_TRUE(installed) << installed.error();
            break;
        }
        // App and program must belong to the same release after any fault: both new when install
        // reports success, both old when it reports an error.
        if (installed) {
            EXPECT_EQ(read_bytes(program), new_bytes) << what;
            EXPECT_TRUE(std::filesystem::exists(app / "new")) << what;
            expect_no_leftovers(what);
        } else {
            expect_old_release(what);
        }
    }
}

TEST(InstallPieces, UtcAndDigestSigner) {
    EXPECT_EQ(utc(0), "1970-01-01 00:00 UTC");
    // Seconds are cut off, not rounded: 59 still shows 00:00, and 1700000000, which is 22:13:20,
    // shows 22:13.
    EXPECT_EQ(utc(59), "1970-01-01 00:00 UTC");
    EXPECT_EQ(utc(1700000000), "2023-11-14 22:13 UTC");
    // A time too large for a calendar date comes out as the plain number.
    EXPECT_EQ(utc(UINT64_MAX), "18446744073709551615");
    EXPECT_FALSE(same_signer("adhoc", "anything"));
    // Equal text is not enough to count as the same signer: these two are identical and the answer
    // is still false.
    EXPECT_FALSE(
        same_signer("certificate leaf[subject.OU] = T", "certificate leaf[subject.OU] = T"));

    TempDir dir;
    auto const path = dir.write("p", "abc");
    // The requirement wraps the SHA-256 of the file's bytes, here of `abc`, so it changes with any
    // change to the program.
    EXPECT_EQ(DigestSigner{}.requirement(path),
              "cdhash H\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"");
    EXPECT_FALSE(DigestSigner{}.requirement(dir.path() / "none"));
}

TEST(InstallPieces, RunVersionReadsTheAnswerAndExits) {
    TempDir dir;
    auto const good = dir.script("good", "echo '  norvo 0.1.26 x  '\n");
    // The spaces on both sides and the newline from echo are trimmed, while the text between them
    // stays as it is.
    EXPECT_EQ(run_version(good), "norvo 0.1.26 x");
    auto const bad = dir.script("bad", "exit 3\n");
    EXPECT_EQ(run_version(bad).error(), "exit exit status: 3");
    // `$$` is the shell's own process id, so the script dies by a signal and has no exit code; the
    // error names the signal instead.
    auto const killed = dir.script("killed", "kill -9 $$\n");
    EXPECT_EQ(run_version(killed).error(), "exit signal: 9 (SIGKILL)");
    EXPECT_FALSE(run_version(dir.path() / "missing"));
}

}  // namespace
