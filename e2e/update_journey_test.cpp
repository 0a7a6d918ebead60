// Updates as a person and as root meet them: the built `norvo update --from` on a stage
// folder, as an unprivileged user whose program lives in ~/.local/bin.
#include <array>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "e2e/support/journey.hpp"
#include "update/digest.hpp"
#include "update/tests/support/keys.hpp"

namespace {

namespace fs = std::filesystem;
using norvo_e2e::Finished;
using norvo_e2e::program;
using norvo_e2e::read_text;

// A stage folder: release.json signed by `key` under the name `key_id`, describing the program
// file already placed in it as `norvo` (`size` bytes, `digest`) as release `version`.
void write_release(fs::path const& stage, norvo_update::testing::TestKey const& key,
                   std::string const& key_id, std::string const& version, std::uintmax_t size,
                   std::string const& digest) {
    auto const artifact = fmt::format(
        R"({{"id":"norvo-linux-x86_64","component":"machine","platform":"linux",)"
        R"("architecture":"x86_64","format":"single-file","file":"norvo",)"
        R"("url":"https://get.norvo.example/releases/v/{}/norvo","size":{},"sha256":"{}",)"
        R"("offer":true,"update":true}})",
        version, size, digest);
    auto const text = fmt::format(
        R"({{"schema_version":2,"product":"example.norvo","channel":"stable","metadata_version":7,)"
        R"("version":"{}","published_at":"2026-12-01T10:00:00Z",)"
        R"("expires_at":"2099-06-01T00:00:00Z","agreement_version":2,"artifacts":[{}]}})",
        version, artifact);
    std::ofstream(stage / "release.json") << fmt::format(
        R"({{"signed":{},"signatures":[{{"key_id":"{}","algorithm":"ed25519","value":"{}"}}]}})",
        text, key_id, key.sign_hex(text));
}

void write_stage(fs::path const& stage, norvo_update::testing::TestKey const& key,
                 std::string const& key_id, std::string const& program) {
    fs::create_directories(stage);
    std::ofstream(stage / "norvo") << program;
    write_release(stage, key, key_id, "99.0.0", program.size(), norvo_update::sha256_hex(program));
}

struct Refusal {
    std::string name;
    std::string key_id;
    std::string said;  // a part of what the program says
};

void PrintTo(Refusal const& c, std::ostream* out) { *out << c.name; }

class StageJourney : public norvo_e2e::Journey {
protected:
    void SetUp() override { fs::create_directories(owner.home() / ".local/bin"); }

    // A copy of a built program as ~/.local/bin/norvo: an install replaces the name, never the
    // file's bytes.
    void install(fs::path const& built) {
        norvo_e2e::install_copy(built, installed());
        owner.give(owner.home());
    }

    fs::path installed() const { return owner.home() / ".local/bin/norvo"; }

    fs::path config() const { return owner.config(); }

    fs::path dir() const { return owner.root(); }

    norvo_e2e::Launch norvo_launch(std::vector<std::string> args) {
        return {.program = installed(),
                .args = std::move(args),
                .environment = owner.environment(),
                .label = "norvo"};
    }

    Finished norvo(std::vector<std::string> args) {
        return run_program(norvo_launch(std::move(args)));
    }
};

class UpdateFromStage : public StageJourney, public ::testing::WithParamInterface<Refusal> {};

TEST_P(UpdateFromStage, AReleaseNotSignedByTheProductsKeyChangesNothing) {
    auto const& c = GetParam();
    install(program("norvo"));
    norvo_update::testing::TestKey key;
    auto const stage = dir() / "stage";
    write_stage(stage, key, c.key_id, "#!/bin/sh\necho replaced\n");
    owner.give(stage);

    struct stat before {};

    ASSERT_EQ(::stat(installed().c_str(), &before), 0);

    auto ran = norvo({"update", "--from", stage.string()});

    EXPECT_NE(ran.status, 0);
    EXPECT_NE((ran.out + ran.err).find(c.said), std::string::npos);

    struct stat after {};

    ASSERT_EQ(::stat(installed().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_FALSE(fs::exists(installed().string() + ".prev"));
    EXPECT_FALSE(fs::exists(config() / "updates/trial.json"));
    EXPECT_FALSE(fs::exists(config() / "updates/release-accepted.json"));
}

// While one update runs (its lock held here), a second `norvo update` of either kind says so
// and changes nothing.
TEST_F(StageJourney, ASecondUpdateWhileOneRunsChangesNothing) {
    install(program("norvo"));
    norvo_update::testing::TestKey key;
    auto const stage = dir() / "stage";
    write_stage(stage, key, "test-key", "#!/bin/sh\necho replaced\n");
    owner.give(stage);
    auto const lock = config() / "updates" / "install.lock";
    fs::create_directories(lock.parent_path());
    std::ofstream(lock).flush();
    owner.give(config());
    int const held = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    struct stat before {};

    ASSERT_EQ(::stat(installed().c_str(), &before), 0);
    for (auto const& args : std::vector<std::vector<std::string>>{
             {"update", "--from", stage.string(), "--again"}, {"update"}, {"update", "--check"}}) {
        SCOPED_TRACE(args.back());
        auto ran = norvo(args);
        EXPECT_EQ(ran.status, 1);
        EXPECT_NE(ran.err.find("norvo: another update is running; try again once it has ended"),
                  std::string::npos)
            << ran.err;
    }
    ::close(held);

    struct stat after {};

    ASSERT_EQ(::stat(installed().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_FALSE(fs::exists(installed().string() + ".prev"));
    for (auto const& name : {"trial.json", "release-accepted.json", "update-status.json"}) {
        EXPECT_FALSE(fs::exists(config() / "updates" / name)) << name;
    }
    // Once it has ended, the same stage is judged on its own: here, refused for its key.
    auto ran = norvo({"update", "--from", stage.string(), "--again"});
    EXPECT_NE(ran.err.find("release document has no signature by an accepted key"),
              std::string::npos)
        << ran.err;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, UpdateFromStage,
    ::testing::Values(Refusal{"AnUnknownKey", "test-key",
                              "release document has no signature by an accepted key"},
                      Refusal{"AForgedSignatureOfTheProductsKey", "norvo-release-2026-11",
                              "release signature by norvo-release-2026-11 does not verify"}),
    [](auto const& info) { return info.param.name; });

// The program built with the journeys' release key installs a signed stage: the shipped build
// replaces it, the old one waits as norvo.prev, and the trial counts the new program's first
// start under a service manager. (The trial ends after five minutes online, which the
// self-update's own tests prove with a fake clock.)
TEST_F(StageJourney, ASignedStageReplacesTheProgramAndTheTrialCountsItsStart) {
    install(NORVO_KEYED_PROGRAM);
    std::array<std::uint8_t, 32> secret{};
    secret.fill(0x5e);
    norvo_update::testing::TestKey const key(secret);
    ASSERT_EQ(key.public_hex(), NORVO_E2E_RELEASE_KEY);
    // The new program: a copy of the shipped build itself.
    auto const stage = dir() / "stage";
    norvo_e2e::install_copy(program("norvo"), stage / "norvo");
    auto const digest = norvo_update::digest_file_if_present(stage / "norvo");
    ASSERT_TRUE(digest && *digest);
    // The release is the version installed now, as a person proving an update would stage it.
    write_release(stage, key, NORVO_E2E_RELEASE_KEY_ID, NORVO_VERSION,
                  fs::file_size(stage / "norvo"), **digest);
    owner.give(stage);

    struct stat keyed {};

    ASSERT_EQ(::stat(installed().c_str(), &keyed), 0);

    auto ran = norvo({"update", "--from", stage.string(), "--again"});

    ASSERT_EQ(ran.status, 0);
    EXPECT_NE(ran.out.find(fmt::format("Installed norvo {}", NORVO_VERSION)), std::string::npos);
    auto const installed_digest = norvo_update::digest_file_if_present(installed());
    ASSERT_TRUE(installed_digest && *installed_digest);
    EXPECT_EQ(**installed_digest, **digest);
    EXPECT_EQ(fs::status(installed()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

    struct stat prev {};

    ASSERT_EQ(::stat((installed().string() + ".prev").c_str(), &prev), 0);
    EXPECT_EQ(prev.st_size, keyed.st_size);
    EXPECT_EQ(read_text(config() / "updates/trial.json"),
              fmt::format(R"({{"version":"{}","starts":0}})", NORVO_VERSION));
    EXPECT_EQ(read_text(config() / "updates/release-accepted.json"), R"({"metadata_version":7})");

    // The new program's first start under a service manager is counted.
    auto launch = norvo_launch({"run", "--server", "wss://127.0.0.1:1/ws/machine"});
    launch.environment["INVOCATION_ID"] = "e2e";
    start(std::move(launch));
    auto const counted = fmt::format(R"({{"version":"{}","starts":1}})", NORVO_VERSION);
    EXPECT_TRUE(norvo_e2e::wait_until([&] {
        return read_text(config() / "updates/trial.json") == counted;
    })) << read_text(config() / "updates/trial.json");
    auto status = norvo({"update", "--status"});
    EXPECT_NE(status.out.find(fmt::format(
                  "\non trial       {}, started 1 of 2 times; healthy after 5 min online\n",
                  NORVO_VERSION)),
              std::string::npos);
}

}  // namespace
