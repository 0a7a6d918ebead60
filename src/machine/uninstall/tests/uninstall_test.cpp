/*
 * Runs the uninstall command inside the test process on a home folder built in a temp folder, with
 * a runner that records commands instead of starting them and string streams in place of the
 * terminal. A test lays out an installation, adjusts the platform facts, calls the command, and
 * then compares the printed text, the recorded commands and what is left on disk. The facts must
 * be set before the call, since the plan is made from them. Output and recorded commands add up
 * over several calls in one test. The two tests at the end call the path helpers directly.
 */
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "fake_keychain.hpp"
#include "keystore/keychain_store.hpp"
#include "lifecycle/instance_lock.hpp"
#include "machine/uninstall/command.hpp"

namespace norvo_machine::uninstall {
namespace {

namespace fs = std::filesystem;
using norvo_base::testing::TempDir;

// Stands in for systemctl and launchctl. It joins the program and its arguments with spaces into
// one line, starts nothing and reports exit code 0, so stopping a service succeeds unless a test
// makes something else go wrong.
class Runner final : public norvo_lifecycle::setup::CommandRunner {
public:
    std::expected<norvo_lifecycle::setup::CommandOutcome, std::string> run(
        std::string const& program, std::vector<std::string> const& args) const override {
        std::string line = program;
        for (auto const& a : args) {
            line += " " + a;
        }
        calls.push_back(line);
        // Runs while the command believes a service is being stopped, which lets a test change the
        // disk after the plan was made and checked but before the folders are removed.
        if (on_call) {
            on_call();
        }
        return norvo_lifecycle::setup::CommandOutcome{.exit_code = 0};
    }

    // Mutable because the interface declares run const, yet the call has to be recorded.
    mutable std::vector<std::string> calls;
    std::function<void()> on_call{};
};

// The member order matters: home_ is built from tmp_, and facts_ from home_. Each test gets a
// fresh fixture, so changes to facts_ do not reach the next test.
class Uninstall : public ::testing::Test {
protected:
    TempDir tmp_;
    fs::path home_ = tmp_ / "home";
    Runner runner_;
    std::istringstream in_;
    std::ostringstream out_, err_;
    // Points the folders into the temp home, so that the plan finds what the test wrote and not
    // the installation of whoever runs it. The config folder in use and the default one start out
    // the same; tests that name another change just the first.
    norvo_platform::Facts facts_ = [this] {
        norvo_platform::Facts f{};
        f.home = home_;
        f.dirs.config = home_ / ".config/norvo";
        f.dirs.canonical = home_ / ".config/norvo";
        f.dirs.data = home_ / ".local/share/norvo";
        f.dirs.agents = home_ / ".config/norvo-agents";
        f.dirs.owner = home_ / ".config/norvo-owner";
        f.dirs.log = home_ / ".local/state/norvo.log";
        // Fixed to Linux so that the systemd paths and commands are expected on whatever system
        // the tests are built for.
        f.os = norvo_platform::Os::linux_;
        return f;
    }();

    // Creates the bare home folder; a test that wants an installation calls install().
    void SetUp() override { fs::create_directories(home_); }

    // Runs the command once with the given setup and typed answer. Neither out_ nor err_ is
    // cleared, so a test that calls this twice either checks the end of the text or empties the
    // stream in between.
    std::expected<int, std::string> uninstall(UninstallSetup setup, std::string typed = "",
                                              bool interactive = false) {
        // System-wide services are looked up below this folder, which keeps the real ones of the
        // computer out of the plan.
        setup.root = tmp_ / "root";
        in_.str(typed);
        Asking asking{in_, err_, interactive};
        auto product = norvo_product::Product{};
        // The install address appears in the last line of a completed uninstall, so a fixed one
        // lets that line be compared word for word.
        product.install = "https://get.norvo.test";
        return uninstall_command(facts_, setup, product, runner_, out_, asking);
    }

    // Lays out a Linux installation: config folder, user service, log, owner tokens, and the
    // program with its previous version beside it. It makes no data folder, so a plain run prints
    // no line for one.
    void install() {
        tmp_.write("home/.config/norvo/machine.json", "{}");
        tmp_.write("home/.config/norvo/identity.key", std::string(32, 'k'));
        tmp_.write("home/.config/systemd/user/norvo-machine.service", "[Unit]\n");
        tmp_.write("home/.local/state/norvo.log", "log\n");
        tmp_.write("home/.config/norvo-owner/token", "t");
        fs::create_directories(tmp_ / "bin");
        // copy_file throws when the target exists, so install() can be called again in one test
        // only after an uninstall that took the program away.
        fs::copy_file("/bin/true", tmp_ / "bin/norvo");
        tmp_.write("bin/norvo.prev", "old");
        facts_.exe = norvo_platform::Exe::from(tmp_ / "bin/norvo", tmp_ / "bin/norvo");
    }
};

// Neither a yes nor a terminal is given, and still the result is 0 and not the error about
// confirming: with an empty plan the command returns before it would ask.
TEST_F(Uninstall, NothingInstalledSaysSoAndAsksNothing) {
    auto r = uninstall({});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 0);
    EXPECT_EQ(out_.str(),
              "norvo uninstall will remove:\n"
              "  nothing: NORVO is not installed for this user\n"
              "The machine's keys go with it: this computer becomes a new machine if NORVO is "
              "installed again.\n");
    EXPECT_EQ(err_.str(), "");
}

TEST_F(Uninstall, YesRemovesThePlanInOrderWithTheProgramLast) {
    install();
    auto r = uninstall({.yes = true});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 0);
    auto const unit = (home_ / ".config/systemd/user/norvo-machine.service").string();
    auto const text = out_.str();
    // The stream is compared from its very start, so the service has to be listed before the
    // config folder with nothing printed ahead of it.
    EXPECT_TRUE(
        text.starts_with("norvo uninstall will remove:\n  the service norvo-machine.service (" +
                         unit + ")\n  " + (home_ / ".config/norvo").string() + "\n"))
        << text;
    EXPECT_NE(text.find("It leaves:\n  " + (home_ / ".config/norvo-owner").string() +
                        " (tokens you or your agents use: remove them when no one needs them)\n"),
              std::string::npos);
    // One unbroken string fixes the order as well as the wording: a step out of place or an extra
    // line between two steps makes the search fail. The program comes last, after its previous
    // version.
    EXPECT_NE(text.find("  stopped and removed norvo-machine.service\n"
                        "  removed " +
                        (home_ / ".config/norvo").string() +
                        "\n"
                        "  removed " +
                        (home_ / ".local/state/norvo.log").string() +
                        "\n"
                        "  removed " +
                        (tmp_ / "bin/norvo.prev").string() +
                        "\n"
                        "  removed " +
                        (tmp_ / "bin/norvo").string() +
                        "\n"
                        "NORVO is removed. To install it again: curl -fsSL "
                        "https://get.norvo.test | sh\n"),
              std::string::npos)
        << text;
    // Comparing the whole list also shows that no second command was run.
    EXPECT_EQ(runner_.calls,
              std::vector<std::string>{"systemctl --user disable --now norvo-machine.service"});
    EXPECT_FALSE(fs::exists(home_ / ".config/norvo"));
    EXPECT_FALSE(fs::exists(tmp_ / "bin/norvo"));
    EXPECT_TRUE(fs::exists(home_ / ".config/norvo-owner/token"));
}

// Without the unit file no planned service would stop the machine, so its held lock is a reason to
// refuse before the first step. The next test holds the same lock with the unit in place and gets
// further.
TEST_F(Uninstall, AMachineRunningWithoutItsUnitIsRefused) {
    install();
    fs::remove(home_ / ".config/systemd/user/norvo-machine.service");
    auto holder = norvo_lifecycle::InstanceLock::try_acquire(home_ / ".config/norvo/machine.lock",
                                                             {.component = "machine", .pid = 1});
    // The holder stays in scope to the end of the test, so the lock is still held while the
    // command looks at it.
    ASSERT_TRUE(holder);
    auto r = uninstall({.yes = true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the machine (norvo run) is running (" +
                             (home_ / ".config/norvo/machine.lock").string() +
                             "); stop it first, then run norvo uninstall again");
    EXPECT_TRUE(fs::exists(home_ / ".config/norvo/machine.json"));
    EXPECT_TRUE(runner_.calls.empty());
}

// Here the unit exists, so the held lock does not stop the check: the service is expected to
// release it. The command stops the service, waits, and gives up when the lock is still held at
// the deadline.
TEST_F(Uninstall, AServiceThatKeepsItsLockIsStillRunningAfterTheWait) {
    install();
    auto holder = norvo_lifecycle::InstanceLock::try_acquire(home_ / ".config/norvo/machine.lock",
                                                             {.component = "machine", .pid = 1});
    ASSERT_TRUE(holder);
    // A clock that moves only when the fake sleep is called, so the ten-second wait takes no real
    // time and the number of polls is exact.
    auto now = std::chrono::steady_clock::time_point{};
    int sleeps = 0;
    UninstallSetup setup{.yes = true};
    setup.waiting.now = [&] { return now; };
    setup.waiting.sleep = [&](std::chrono::milliseconds d) {
        now += d;
        ++sleeps;
    };
    auto r = uninstall(setup);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "the machine (norvo run) still runs after its service was stopped; the service "
              "files are removed, nothing else is; end it (Ctrl-C where it runs) and run norvo "
              "uninstall again");
    // The default deadline of 10 s divided by the default poll of 200 ms gives 50 sleeps. Changing
    // either default in Waiting changes this number.
    EXPECT_EQ(sleeps, 50);
    // The service files go before the wait and the config folder after it, so a timeout leaves
    // just this part done, as the message says.
    EXPECT_FALSE(fs::exists(home_ / ".config/systemd/user/norvo-machine.service"));
    EXPECT_TRUE(fs::exists(home_ / ".config/norvo/machine.json"));
}

// Moves the process into `folder` for the life of the value.
class InFolder {
public:
    // The old folder is saved in the initialiser, before the move. The current folder belongs to
    // the whole process, so a test that did not restore it would change how later tests resolve
    // relative paths.
    explicit InFolder(fs::path const& folder) : before_(fs::current_path()) {
        fs::current_path(folder);
    }

    // Restoring in the destructor also covers an ASSERT that returns from the test early.
    ~InFolder() { fs::current_path(before_); }

private:
    fs::path before_;
};

TEST_F(Uninstall, TheHomeFolderHoweverItIsNamedIsRefusedAndNothingIsRemoved) {
    install();
    // With a key file in it the home folder resembles a config folder, so a check that merely
    // looked for such files could let it through.
    tmp_.write("home/identity.key", std::string(32, 'k'));  // from `--config-dir ~ key`
    tmp_.write("home/Documents/thesis.txt", "years of work");
    fs::create_directory_symlink(home_, tmp_ / "HL");
    fs::create_directory_symlink(tmp_.path(), tmp_ / "L");

    struct Spelling {
        std::string name;
        fs::path config;
    };

    // Some spellings differ from home_ only as text, some lead to it through a link, and the last
    // two name a folder above it. Comparing path strings would catch the first and miss most of
    // the others.
    std::vector<Spelling> const spellings = {
        {"as it is", home_},
        {"with a trailing separator", home_.string() + "/"},
        {"through a child and back", home_ / "bin/.."},
        {"by a relative path from inside", "."},
        {"through a link with a trailing separator", (tmp_ / "HL").string() + "/"},
        {"through a link without one", tmp_ / "HL"},
        {"through a linked parent", tmp_ / "L/home"},
        {"as an ancestor", tmp_.path()},
        {"as the root folder", "/"},
    };
    // The folder has to exist for home/bin/.. to resolve through the file system.
    fs::create_directories(home_ / "bin");
    // Needed for the "." spelling, which means the home folder only while the process is in it.
    // The other spellings are absolute.
    InFolder inside(home_);
    for (auto const& s : spellings) {
        SCOPED_TRACE(s.name);
        facts_.dirs.config = s.config;
        auto r = uninstall({.yes = true});
        ASSERT_FALSE(r);
        // The message opens with the path as it was given, for example "." or the link, and names
        // the real home folder further on, so the user can recognise both.
        EXPECT_TRUE(r.error().starts_with(s.config.string())) << r.error();
        EXPECT_NE(r.error().find(" is the home folder " + home_.string() +
                                 " or holds it, and uninstall never removes the home folder, so "
                                 "nothing is removed; name the NORVO config folder itself with "
                                 "--config-dir"),
                  std::string::npos)
            << r.error();
        EXPECT_TRUE(fs::exists(home_ / "Documents/thesis.txt"));
        EXPECT_TRUE(fs::exists(home_ / "identity.key"));
        EXPECT_TRUE(fs::exists(home_ / ".config/norvo/identity.key"));
        EXPECT_TRUE(fs::exists(home_ / ".config/systemd/user/norvo-machine.service"));
        EXPECT_TRUE(fs::exists(tmp_ / "bin/norvo"));
        // One install() serves the whole loop because no spelling may remove anything, and the
        // recorded calls must still be empty after the last one.
        EXPECT_TRUE(runner_.calls.empty());
    }
}

TEST_F(Uninstall, AConfigFolderNamedThroughALinkIsRemovedWithTheLinkAndSaysSo) {
    install();
    // The real folder makes way for a link of the same name; creating the link would fail while
    // the folder was there.
    fs::remove_all(home_ / ".config/norvo");
    tmp_.write("home/data/norvo/identity.key", std::string(32, 'k'));
    tmp_.write("home/data/norvo/box.key", std::string(32, 'b'));
    // A neighbour of the folder the link names. It shows that the removal stops at the target and
    // does not take its parent.
    tmp_.write("home/data/other.txt", "kept");
    fs::create_directory_symlink(home_ / "data/norvo", home_ / ".config/norvo");
    auto r = uninstall({.yes = true});
    ASSERT_TRUE(r) << r.error();
    auto const target = (home_ / "data/norvo").string();
    auto const link = (home_ / ".config/norvo").string();
    auto const text = out_.str();
    EXPECT_NE(text.find("  " + target + "\n  " + link + " (the link to the folder above)\n"),
              std::string::npos)
        << text;
    // The folder goes first and the link after it, each with its own line.
    EXPECT_NE(text.find("  removed " + target + ", which " + link + " named\n  removed the link " +
                        link + "\n"),
              std::string::npos)
        << text;
    EXPECT_FALSE(fs::exists(home_ / "data/norvo"));
    // fs::exists follows links, so it would report a leftover link to the deleted folder as gone.
    // is_symlink looks at the link itself.
    EXPECT_FALSE(fs::is_symlink(home_ / ".config/norvo"));
    EXPECT_TRUE(fs::exists(home_ / "data/other.txt"));
}

TEST_F(Uninstall, ALinkedConfigFolderIsJudgedWhereItLeads) {
    install();
    fs::remove_all(home_ / ".config/norvo");
    tmp_.write("home/data/notes.txt", "mine");
    tmp_.write("home/Documents/thesis.txt", "years of work");

    struct Case {
        std::string name;
        fs::path target;
        std::string refusal;
    };

    // In the second case no key file or machine.json lies directly in the home folder either, so
    // this also settles that the refusal about the home folder is the one given.
    std::vector<Case> const cases = {
        {"a folder without our files", home_ / "data", " does not look like a NORVO config folder"},
        {"the home folder", home_, " is the home folder "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes away the link of the previous case. In the first round nothing is there, and
        // fs::remove then returns false without an error.
        fs::remove(home_ / ".config/norvo");
        fs::create_directory_symlink(c.target, home_ / ".config/norvo");
        auto r = uninstall({.yes = true});
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.refusal), std::string::npos) << r.error();
        // A refusal leaves the link in place too, not just the folder behind it.
        EXPECT_TRUE(fs::is_symlink(home_ / ".config/norvo"));
        EXPECT_TRUE(fs::exists(home_ / "data/notes.txt"));
        EXPECT_TRUE(fs::exists(home_ / "Documents/thesis.txt"));
        EXPECT_TRUE(runner_.calls.empty());
    }
}

// XDG_DATA_HOME set to the home's parent, with a home named norvo, makes the data folder the
// home; other settings make it a folder above what stays.
TEST_F(Uninstall, ADataOrLogFolderThatHoldsTheHomeOrWhatStaysIsKeptWithTheReason) {
    tmp_.write("home/Documents/thesis.txt", "years of work");

    struct Case {
        std::string name;
        fs::path data;
        fs::path log;
        fs::path kept;
        std::string reason;
    };

    // The first two cases reach the home folder, once exactly and once through its parent. In the
    // third the data folder is .config, which is not above home but holds the owner tokens, so the
    // reason names the path that stays.
    std::vector<Case> const cases = {
        {"data is the home", home_, home_ / ".local/state/norvo.log", home_,
         "it is the home folder or holds it, and uninstall never removes the home folder"},
        {"log is the home's parent", home_ / ".local/share/norvo", tmp_.path(), tmp_.path(),
         "it is the home folder or holds it, and uninstall never removes the home folder"},
        {"data holds the owner tokens", home_ / ".config", home_ / ".local/state/norvo.log",
         home_ / ".config",
         "it holds " + (home_ / ".config/norvo-owner").string() + ", which stays"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round ends in a successful uninstall, so the installation has to be laid out anew.
        install();
        facts_.dirs.data = c.data;
        facts_.dirs.log = c.log;
        // Without this the text of earlier rounds would remain, and "It leaves:" could be found
        // there instead of in this round's output.
        out_.str("");
        auto r = uninstall({.yes = true});
        ASSERT_TRUE(r) << r.error();
        auto const text = out_.str();
        EXPECT_NE(text.find("It leaves:\n"), std::string::npos) << text;
        EXPECT_NE(text.find("  " + c.kept.string() + " (" + c.reason + ")\n"), std::string::npos)
            << text;
        // The trailing newline keeps this from matching the removal of something deeper inside the
        // kept folder.
        EXPECT_EQ(text.find("  removed " + c.kept.string() + "\n"), std::string::npos) << text;
        EXPECT_EQ(norvo_base::testing::read_bytes(home_ / "Documents/thesis.txt"), "years of work");
        EXPECT_TRUE(fs::exists(home_ / ".config/norvo-owner/token"));
        // Keeping a folder does not protect the product's own files in it: in the third case
        // .config stays while .config/norvo goes.
        EXPECT_FALSE(fs::exists(home_ / ".config/norvo"));
    }
}

// A step that fails after others went says what went and what stays.
TEST_F(Uninstall, AFailureAfterTheFirstRemovalListsWhatWentAndWhatStays) {
    install();
    // The config folder is swapped while the service stops, so the plan no longer names it.
    runner_.on_call = [&] {
        // The new folder has the same path but is another object on disk. The plan remembers the
        // device and inode of the folder it resolved, so a comparison of paths alone would miss
        // the swap and delete a folder that was never checked.
        fs::rename(home_ / ".config/norvo", home_ / ".config/norvo-old");
        fs::create_directories(home_ / ".config/norvo");
    };
    auto r = uninstall({.yes = true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (home_ / ".config/norvo").string() +
                             ": it is no longer the folder the plan named, so it is left");
    auto const text = out_.str();
    // What stays is listed in the order it would have been removed, beginning with the step that
    // failed. The service is missing from the list because it had already gone.
    EXPECT_NE(text.find("  stopped and removed norvo-machine.service\n"
                        "It stopped there; these stay:\n"
                        "  " +
                        (home_ / ".config/norvo").string() + "\n  " +
                        (home_ / ".local/state/norvo.log").string() + "\n  " +
                        (tmp_ / "bin/norvo.prev").string() + "\n  " +
                        (tmp_ / "bin/norvo").string() + "\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(fs::exists(tmp_ / "bin/norvo"));
    EXPECT_TRUE(fs::exists(home_ / ".local/state/norvo.log"));
}

TEST_F(Uninstall, AFolderWithoutOurFilesIsNotOurs) {
    install();
    tmp_.write("elsewhere/notes.txt", "mine");
    // Only the config folder in use changes; the default one still exists with its files, and that
    // must not make up for a folder without any.
    facts_.dirs.config = tmp_ / "elsewhere";
    auto r = uninstall({.yes = true});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with((tmp_ / "elsewhere").string() + " does not look like"));
    EXPECT_TRUE(fs::exists(tmp_ / "elsewhere/notes.txt"));
    // The refusal covers the whole plan: the program stays although nothing is wrong with its own
    // removal.
    EXPECT_TRUE(fs::exists(tmp_ / "bin/norvo"));
}

TEST_F(Uninstall, WithoutATerminalOrAYesNothingIsRemoved) {
    install();
    // Unlike the test with nothing installed, there is something to remove here, so the missing
    // confirmation is an error.
    auto r = uninstall({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no terminal to confirm: run norvo uninstall --yes");
    // "Yep" starts with a y but is not an accepted answer. Declining is a normal outcome with exit
    // code 1, not an error value.
    auto declined = uninstall({}, " Yep \n", true);
    ASSERT_TRUE(declined);
    EXPECT_EQ(*declined, 1);
    EXPECT_TRUE(out_.str().ends_with("Nothing removed.\n"));
    EXPECT_TRUE(err_.str().ends_with("Remove NORVO? [y/N] "));
    EXPECT_TRUE(fs::exists(home_ / ".config/norvo/machine.json"));
    // Surrounding spaces and capitals do not matter. The two calls before removed nothing, so the
    // installation is still there for this one.
    auto yes = uninstall({}, "  YES\n", true);
    ASSERT_TRUE(yes) << yes.error();
    EXPECT_EQ(*yes, 0);
}

// No files are installed, so the keychain items alone make the plan non-empty.
TEST_F(Uninstall, KeychainItemsAreListedAndDeleted) {
    auto keychain = std::make_shared<norvo_keystore::testing::FakeKeychain>();
    norvo_keystore::keychain::KeychainStore store(keychain);
    keychain->put("identity", std::vector<std::byte>(32, std::byte{1}));
    keychain->put("box", std::vector<std::byte>(5, std::byte{1}));  // damaged, still listed
    // The setup holds just a pointer, so the store has to outlive the call.
    auto r = uninstall({.yes = true, .keys = &store});
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(out_.str().find("  the keychain item example.norvo.machine/identity\n"
                              "  the keychain item example.norvo.machine/box\n"),
              std::string::npos);
    EXPECT_NE(out_.str().find("  removed the keychain item example.norvo.machine/box\n"),
              std::string::npos);
    EXPECT_FALSE(keychain->item("identity"));

    // The plan keeps the key store's failure instead of throwing it, and the check then refuses.
    // An unreadable keychain is thus not taken for an empty one, which would leave keys behind
    // unmentioned.
    keychain->fail_with("locked");
    auto locked = uninstall({.yes = true, .keys = &store});
    ASSERT_FALSE(locked);
    EXPECT_TRUE(locked.error().starts_with("the keychain cannot say which NORVO keys it holds ("));
}

TEST_F(Uninstall, OnAMacTheLaunchAgentsAreBootedOutOfTheUsersDomain) {
    facts_.os = norvo_platform::Os::macos;
    // The number returns in the launchctl target gui/501, the domain of this user's agents.
    facts_.uid = 501;
    facts_.dirs.config = home_ / "Library/Application Support/norvo";
    facts_.dirs.canonical = facts_.dirs.config;
    tmp_.write("home/Library/Application Support/norvo/machine.json", "{}");
    tmp_.write("home/Library/LaunchAgents/example.norvo.machine.plist", "<plist/>");
    tmp_.write("home/Library/LaunchAgents/example.norvo.helper.plist", "<plist/>");
    tmp_.write("home/Applications/norvo.app/Contents/Info.plist", "<plist/>");
    // Written under the folder that uninstall() passes as the root, where it plays a service
    // installed for the whole computer.
    tmp_.write("root/Library/LaunchDaemons/example.norvo.machine.plist", "<plist/>");
    facts_.exe = norvo_platform::Exe::from(home_ / "Applications/norvo.app/Contents/MacOS/norvo",
                                           home_ / "Applications/norvo.app/Contents/MacOS/norvo");
    auto r = uninstall({.yes = true});
    ASSERT_TRUE(r) << r.error();
    // Two commands for two agents. The system service has the same label as the first, yet no
    // command addresses it outside the user's domain.
    EXPECT_EQ(runner_.calls,
              (std::vector<std::string>{"/bin/launchctl bootout gui/501/example.norvo.machine",
                                        "/bin/launchctl bootout gui/501/example.norvo.helper"}));
    auto const text = out_.str();
    EXPECT_NE(text.find("It leaves:\n  " + (tmp_ / "root/Library/LaunchDaemons").string() +
                        "/example.norvo.machine.plist (a system service: an administrator "
                        "removes it)\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("(this program)"), std::string::npos);  // it runs inside the app
    // Removing the bundle takes the running program with it, so the program needs no line of its
    // own in the plan.
    EXPECT_FALSE(fs::exists(home_ / "Applications/norvo.app"));
}

// Covers the four kinds of path: a link to a folder, a link to nothing, a missing path and a
// folder with content.
TEST(Remove, TakesLinksAsLinksAndMissingPathsAsRemoved) {
    TempDir tmp;
    fs::create_directories(tmp / "real");
    tmp.write("real/file", "x");
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    fs::create_symlink(tmp / "gone", tmp / "dangling");
    EXPECT_TRUE(uninstall::remove(tmp / "link"));
    // Following the link would have emptied the real folder.
    EXPECT_TRUE(fs::exists(tmp / "real/file"));
    EXPECT_TRUE(uninstall::remove(tmp / "dangling"));
    // Checked as a link, because fs::exists is false for a dangling link whether or not it was
    // removed.
    EXPECT_FALSE(fs::is_symlink(tmp / "dangling"));
    EXPECT_TRUE(uninstall::remove(tmp / "never"));
    EXPECT_TRUE(uninstall::remove(tmp / "real"));
    EXPECT_FALSE(fs::exists(tmp / "real"));
}

TEST(KeepExisting, AddsExistingPathsOnce) {
    TempDir tmp;
    std::vector<fs::path> list;
    keep_existing(tmp.path(), list);
    // The same folder in another spelling, so a comparison of the plain text would have added it a
    // second time.
    keep_existing(tmp.path() / ".", list);
    keep_existing(tmp / "missing", list);
    EXPECT_EQ(list.size(), 1u);
}

}  // namespace
}  // namespace norvo_machine::uninstall
