/*
 * Drives real_main and the helpers is_separate_folder, key_place and sandbox_route against a
 * temporary folder tree. The RealMain fixture builds a Surroundings from its own fields: fake
 * facts, a fixed environment, string streams as the console, a connector that refuses, and bodies
 * that only record. A test picks a command line and an environment, calls run, then checks the
 * status, the recorded calls, the printed text or the files left behind. The streams and the
 * recorded calls last for the whole test, so several runs in one test add to them unless the test
 * resets them.
 */
#include "machine/entry/real_main.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "base/testing/temp_dir.hpp"
#include "keystore/file_store.hpp"
#include "machine/entry/sandbox.hpp"
#include "machine/entry/separate_folder.hpp"
#include "platform/tests/support/fake_facts_source.hpp"
#include "secret/fingerprint.hpp"

namespace norvo_machine::entry {
namespace {

namespace fs = std::filesystem;
using norvo_platform::Os;
using norvo_platform::testing::FakeFactsSource;

// Bodies that record which was called.
class RecordingBodies final : public Bodies {
public:
    // One entry per call, in call order. Flags and paths that matter are folded into the text, so
    // a single vector comparison checks which body ran, how often and with what.
    std::vector<std::string> calls;

    Status service(norvo_platform::Facts const&, cli::ServiceCommand const&) override {
        calls.push_back("service");
        return 0;
    }

    Status run(norvo_platform::Facts const&, identity::Identity const&, cli::Command::Run const&,
               bool separate) override {
        calls.push_back(separate ? "run separate" : "run");
        return 0;
    }

    // The status 4 differs from the 0 of most bodies, so a test can tell that real_main returns
    // the body's own result; setup uses 5 for the same purpose.
    Status config(fs::path const& config, cli::ConfigCommand const&) override {
        calls.push_back("config " + config.string());
        return 4;
    }

    Status update_status(fs::path const&, std::optional<fs::path> const& log) override {
        calls.push_back(log ? "status with log" : "status");
        return 0;
    }

    Status update_now(fs::path const&) override {
        calls.push_back("now");
        return 0;
    }

    Status update(fs::path const&, bool check) override {
        calls.push_back(check ? "check" : "install");
        return 0;
    }

    // With from "/stage" and again set this records "from /stage again"; without again the suffix
    // is left off.
    Status update_from(fs::path const&, fs::path const& from, bool again) override {
        calls.push_back("from " + from.string() + (again ? " again" : ""));
        return 0;
    }

    Status setup(norvo_platform::Facts const&, identity::Identity const&,
                 cli::Command::Setup const& options) override {
        calls.push_back("setup " + options.name.value_or(""));
        return 5;
    }

    // The text carries bold escape sequences so that a test can see whether real_main strips them
    // before writing to a console that is a string stream.
    std::expected<std::string, Failure> setup_menu() override {
        return "\x1b[1mnorvo run\x1b[0m  starts it\n";
    }

    Status capability(fs::path const&, std::span<std::byte const, 32>,
                      cli::CapabilityCommand const&) override {
        calls.push_back("capability");
        return 0;
    }
};

class NoControl final : public ControlConnector {
public:
    // Answers each connect with not_running, so a command that looks for the running service is
    // told there is none.
    CallResult<ControlConnectionPtr> connect(fs::path const&, std::string_view) const override {
        return std::unexpected(CallError{.kind = CallError::Kind::not_running, .message = "no"});
    }
};

class RealMain : public ::testing::Test {
protected:
    // Declaration order matters from here on: members are initialised top to bottom, and home,
    // canonical and other are built from dir, just as console is built from the three streams.
    norvo_base::testing::TempDir dir;
    fs::path home = dir.path() / "home";
    fs::path canonical = home / ".config" / "norvo";
    fs::path other = dir.path() / "other";
    FakeFactsSource source;
    // Holds the variable that lets a gated command through without a prompt; silent below lacks
    // it, and with the empty input stream nothing else can accept the terms.
    config::FixedEnvironment accepting{{{"NORVO_ACCEPT_AGREEMENT", "2"}}};
    config::FixedEnvironment silent;
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    Console console{.in = in, .out = out, .err = err};
    RecordingBodies bodies;
    NoControl control;

    void SetUp() override {
        fs::create_directories(canonical);
        source.environment["HOME"] = home.string();
        source.user_homes[1000] = home;
        // Resolves against the real file system, so symbolic links made by a test are followed. A
        // path that does not exist gives nullopt instead of throwing, because the error_code
        // overload is used.
        source.resolve = [](fs::path const& p) -> std::optional<fs::path> {
            std::error_code ec;
            auto real = fs::canonical(p, ec);
            if (ec) {
                return std::nullopt;
            }
            return real;
        };
    }

    // Builds a new Surroundings for each call around the shared fixture fields. The clock is fixed
    // at 1000 seconds after the epoch, and open_keychain yields an empty pointer, so no real
    // keychain is touched.
    Status run(cli::Cli const& cli, config::Environment const& env) {
        Surroundings s{
            .facts_source = source,
            .environment = env,
            .console = console,
            .now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1000)); },
            .open_keychain = [] { return norvo_keystore::KeyStorePtr{}; },
            .on_trial = {},
            .control = control,
            .bodies = bodies,
        };
        return real_main(cli, s);
    }
};

TEST_F(RealMain, SeparateFolderComparesComponentsThenRealPaths) {
    fs::create_directories(other);
    fs::create_directory_symlink(canonical, dir.path() / "link");

    struct Case {
        std::optional<fs::path> given;
        bool separate;
    };

    // The trailing slash must not make the canonical folder look different, and "link" matches
    // only once it is resolved to its real path. "missing" cannot be resolved at all and still
    // counts as separate.
    for (auto const& c : {
             Case{std::nullopt, false},
             Case{canonical, false},
             Case{canonical.string() + "/", false},
             Case{dir.path() / "link", false},
             Case{other, true},
             Case{dir.path() / "missing", true},
         }) {
        SCOPED_TRACE(c.given ? c.given->string() : "none");
        EXPECT_EQ(is_separate_folder(c.given, source), c.separate);
    }
    // This source has no HOME set, so even the fixture's canonical path counts as separate.
    FakeFactsSource homeless;
    EXPECT_TRUE(is_separate_folder(canonical, homeless)) << "no canonical folder to compare";
}

TEST_F(RealMain, KeyPlaceIsFilesOnLinuxAndWhereverTheMarkerIs) {
    auto on_trial = [](fs::path const&) { return true; };
    auto not_on_trial = [](fs::path const&) { return false; };
    // The first two checks show what outranks the trial: true as the second argument gives files
    // on macOS, and Linux gives files even when on_trial answers true.
    EXPECT_EQ(key_place(canonical, true, Os::macos, not_on_trial), KeyPlace::files);
    EXPECT_EQ(key_place(canonical, false, Os::linux_, on_trial), KeyPlace::files);
    EXPECT_EQ(key_place(canonical, false, Os::macos, not_on_trial), KeyPlace::keychain);
    EXPECT_EQ(key_place(canonical, false, Os::macos, on_trial), KeyPlace::keychain_keep_files);
    // The temporary stream is destroyed at the end of this statement, which writes the marker out
    // before key_place looks for it. The call below repeats the previous one, so the marker alone
    // turns keychain_keep_files into files.
    std::ofstream(canonical / "keys-in-files") << "files\n";
    EXPECT_EQ(key_place(canonical, false, Os::macos, on_trial), KeyPlace::files);
}

TEST_F(RealMain, IsolatedRunNeedsASeparateFolder) {
    cli::Command run_isolated{cli::Command::Run{.isolated = true}};
    // No folder and the canonical folder given by name are the same case for isolation: neither is
    // separate, so both must get the same message.
    for (auto const& given : {std::optional<fs::path>{}, std::optional<fs::path>{canonical}}) {
        auto status = run(cli::Cli{.config_dir = given, .command = run_isolated}, silent);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().display(), "--isolated requires an explicit --config-dir");
    }
    EXPECT_TRUE(bodies.calls.empty());
    // Success with the silent environment also shows that run is not held back by the terms gate.
    auto status = run(cli::Cli{.config_dir = other, .command = run_isolated}, silent);
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ(bodies.calls, std::vector<std::string>{"run separate"});
}

TEST_F(RealMain, TheTermsGateStopsGatedCommandsOnly) {
    // Neither a record nor the variable nor a terminal: gated commands are refused.
    auto pairs = run(cli::Cli{.command = cli::Command{cli::Command::Pairs{}}}, silent);
    ASSERT_FALSE(pairs);
    EXPECT_NE(pairs.error().display().find("NORVO_ACCEPT_AGREEMENT=2"), std::string::npos)
        << pairs.error().display();
    auto plain = run(cli::Cli{}, silent);
    ASSERT_FALSE(plain) << "the plain norvo is setup, which is gated";

    cli::Command service{
        cli::Command::Service{cli::ServiceCommand{cli::ServiceCommand::ReconcileSystemd{}}}};
    auto status = run(cli::Cli{.command = service}, silent);
    ASSERT_TRUE(status) << status.error().display();
    // Nothing is cleared in between, so this also proves that the refused commands above never
    // reached a body.
    EXPECT_EQ(bodies.calls, std::vector<std::string>{"service"});
    EXPECT_FALSE(fs::exists(canonical / "agreement.json"));

    // Acceptance through the environment is recorded in the folder the command was given, here
    // other, and not in the canonical one.
    auto config = run(cli::Cli{.config_dir = other,
                               .command = cli::Command{cli::Command::Config{
                                   cli::ConfigCommand{cli::ConfigCommand::Show{}}}}},
                      accepting);
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_EQ(*config, 4) << "the body's status passes through";
    EXPECT_TRUE(fs::exists(other / "agreement.json"));
}

TEST_F(RealMain, PlainRootWithoutAConfigDirIsRefusedBeforeAnythingIsWritten) {
    auto const root_home = dir.path() / "root";
    fs::create_directories(root_home);
    // Both ids are zero and HOME agrees with the user table, so root is running plainly in its own
    // home.
    source.euid = 0;
    source.uid = 0;
    source.user_homes[0] = root_home;
    source.environment["HOME"] = root_home.string();
    for (auto const& command :
         {cli::Command{cli::Command::Key{}}, cli::Command{cli::Command::Pairs{}}}) {
        // The accepting environment rules out the terms gate as the cause of the refusal. It also
        // makes the check on .config stricter, since an acceptance record must not be written
        // either.
        auto status = run(cli::Cli{.command = command}, accepting);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().display(), (root_home / ".config/norvo/identity.key").string() +
                                                " is missing and is not made here: " +
                                                std::string(identity::plain_root_refusal));
        EXPECT_FALSE(fs::exists(root_home / ".config")) << "nothing is written before the refusal";
    }
}

TEST_F(RealMain, PairAndUnpairTrimTheKeyAndKnowAKeyItHasPaired) {
    std::string const key(43, 'A');
    // The key is wrapped in a space and a tab. Running the same line twice must find the trimmed
    // key already stored, which gives "paired" and then "already paired".
    cli::Cli line{
        .config_dir = other,
        .command = cli::Command{cli::Command::Pair{.key = " " + key + "\t", .note = "n"}}};
    ASSERT_TRUE(run(line, accepting));
    ASSERT_TRUE(run(line, accepting));
    ASSERT_TRUE(run(cli::Cli{.config_dir = other, .command = cli::Command{cli::Command::Pairs{}}},
                    accepting));
    // The output of three runs is compared at once; the listing shows the bare key, two spaces and
    // the note, with the surrounding whitespace gone.
    EXPECT_EQ(out.str(), "paired\nalready paired\n" + key + "  n\n");
    auto const unpair = cli::Command{cli::Command::Unpair{.key = key + "\n"}};
    ASSERT_TRUE(run(cli::Cli{.config_dir = other, .command = unpair}, accepting));
    ASSERT_TRUE(run(cli::Cli{.config_dir = other, .command = unpair}, accepting));
    // out still holds the earlier lines, so only its end is compared.
    EXPECT_TRUE(out.str().ends_with("removed\nnot paired\n")) << out.str();
}

TEST_F(RealMain, KeyWherePrintsThePlaceAndTheFingerprint) {
    cli::Cli line{.config_dir = other,
                  .command = cli::Command{cli::Command::Key{.show_where = true}}};
    auto status = run(line, accepting);
    ASSERT_TRUE(status) << status.error().display();
    // Reads the identity back through a separate store on the same folder, so the printed
    // fingerprint is checked against what is on disk. The run above must come first, because it
    // creates that identity.
    auto secret = norvo_keystore::file::FileStore(other).get(norvo_keystore::Account::identity);
    // The first test covers a failed read, the second an account with nothing stored.
    ASSERT_TRUE(secret && *secret);
    std::istringstream lines(out.str());
    std::string key;
    std::string where;
    std::getline(lines, key);
    std::getline(lines, where);
    EXPECT_EQ(key.size(), 43u);
    EXPECT_EQ(where, "keys: files in " + other.string() + "; fingerprint " +
                         norvo_secret::fingerprint((*secret)->bytes()));
}

TEST_F(RealMain, ABodyNotBuiltNamesItsCommand) {
    // The base class is used directly, so its default answers are what is tested. run always
    // passes the recording bodies, hence the separate Surroundings here.
    Bodies unbuilt;
    Surroundings s{
        .facts_source = source,
        .environment = accepting,
        .console = console,
        .now = [] { return std::chrono::system_clock::now(); },
        .open_keychain = [] { return norvo_keystore::KeyStorePtr{}; },
        .on_trial = {},
        .control = control,
        .bodies = unbuilt,
    };
    auto status = real_main(
        cli::Cli{.config_dir = other, .command = cli::Command{cli::Command::Update{.check = true}}},
        s);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().display(),
              "norvo update --check: this command is not built into this program yet");
}

TEST_F(RealMain, UpdateRunsExactlyOneOperationInItsOrder) {
    struct Case {
        cli::Command::Update update;
        std::string call;
    };

    for (auto const& c : {
             Case{{.status = true}, "status with log"},
             Case{{.now = true}, "now"},
             Case{{}, "install"},
             Case{{.check = true}, "check"},
             Case{{.from = fs::path("/stage"), .again = true}, "from /stage again"},
         }) {
        // Without this the second case would see two entries and fail, since each case expects
        // exactly one call.
        bodies.calls.clear();
        auto status = run(cli::Cli{.config_dir = other, .command = cli::Command{c.update}}, silent);
        ASSERT_TRUE(status) << status.error().display();
        EXPECT_EQ(bodies.calls, std::vector<std::string>{c.call});
    }
    EXPECT_FALSE(fs::exists(other / "agreement.json")) << "update is not gated";
}

TEST_F(RealMain, ThePlainProgramIsSetupFollowedByTheMenuWithoutStyling) {
    auto plain = run(cli::Cli{.config_dir = other}, accepting);
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(*plain, 5) << "setup's status is returned";
    EXPECT_EQ(out.str(), "norvo run  starts it\n");

    // Empties the text left by the plain run, so the check below sees only what the setup command
    // prints.
    out.str("");
    auto setup = run(
        cli::Cli{.config_dir = other, .command = cli::Command{cli::Command::Setup{.name = "box"}}},
        accepting);
    ASSERT_TRUE(setup);
    EXPECT_TRUE(out.str().empty()) << "norvo setup prints no menu";
    // The plain program passes no name, so its entry is "setup " with nothing after the space.
    EXPECT_EQ(bodies.calls, (std::vector<std::string>{"setup ", "setup box"}));
}

TEST_F(RealMain, CapabilityNeedsTheCapabilitiesKey) {
    fs::create_directories(other);
    {
        // The inner block closes the stream, so the five bytes are in the file before the command
        // reads it.
        std::ofstream bad(other / "capabilities.key");
        bad << "short";
    }
    fs::permissions(other / "capabilities.key", fs::perms::owner_read | fs::perms::owner_write);
    cli::Command list{
        cli::Command::Capability{cli::CapabilityCommand{cli::CapabilityCommand::List{}}}};
    auto status = run(cli::Cli{.config_dir = other, .command = list}, accepting);
    ASSERT_FALSE(status);
    // Only the start of the message is fixed; the reason after the colon may vary.
    EXPECT_TRUE(status.error().display().starts_with("no capabilities key: "))
        << status.error().display();
    EXPECT_TRUE(bodies.calls.empty());
}

// The program name sits at index 0, so the word counts only at index 1. There it gives helper on
// Linux and refuse on macOS; at index 2 it is an ordinary argument.
TEST(Sandbox, OnlyTheFirstArgumentIsTheSandboxWord) {
    using Args = std::vector<std::string>;
    EXPECT_EQ(sandbox_route(Args{"norvo", "__norvo_sandbox", "x"}, Os::linux_),
              SandboxRoute::helper);
    EXPECT_EQ(sandbox_route(Args{"norvo", "__norvo_sandbox"}, Os::macos), SandboxRoute::refuse);
    EXPECT_EQ(sandbox_route(Args{"norvo", "run", "__norvo_sandbox"}, Os::linux_),
              SandboxRoute::none);
    EXPECT_EQ(sandbox_route(Args{"norvo"}, Os::macos), SandboxRoute::none);
    EXPECT_EQ(sandbox_refusal, "norvo: the sandbox helper runs on Linux only\n");
}

}  // namespace
}  // namespace norvo_machine::entry
