// Updates as a person and as root meet them: the built `norvo update --from` on a stage
// folder, as an unprivileged user whose program lives in ~/.local/bin.
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "e2e/support/person.hpp"
#include "e2e/support/private_world.hpp"
#include "update/digest.hpp"
#include "update/tests/support/keys.hpp"

namespace {

namespace fs = std::filesystem;
using norvo_e2e::Finished;
using norvo_e2e::read_text;

// A stage folder: release.json signed by `key` under the name `key_id`, and the program file
// it describes.
void write_stage(fs::path const& stage, norvo_update::testing::TestKey const& key,
                 std::string const& key_id, std::string const& program) {
    fs::create_directories(stage);
    auto const artifact = fmt::format(
        R"({{"id":"norvo-linux-x86_64","component":"machine","platform":"linux",)"
        R"("architecture":"x86_64","format":"single-file","file":"norvo",)"
        R"("url":"https://get.norvo.example/releases/v99.0.0/norvo","size":{},"sha256":"{}",)"
        R"("offer":true,"update":true}})",
        program.size(), norvo_update::sha256_hex(program));
    auto const text = fmt::format(
        R"({{"schema_version":2,"product":"example.norvo","channel":"stable","metadata_version":7,)"
        R"("version":"99.0.0","published_at":"2026-12-01T10:00:00Z",)"
        R"("expires_at":"2099-06-01T00:00:00Z","agreement_version":2,"artifacts":[{}]}})",
        artifact);
    std::ofstream(stage / "release.json") << fmt::format(
        R"({{"signed":{},"signatures":[{{"key_id":"{}","algorithm":"ed25519","value":"{}"}}]}})",
        text, key_id, key.sign_hex(text));
    std::ofstream(stage / "norvo") << program;
}

struct Refusal {
    std::string name;
    std::string key_id;
    std::string said;  // a part of what the program says
};

class UpdateFromStage : public ::testing::TestWithParam<Refusal> {
protected:
    void SetUp() override {
        fs::permissions(dir_.path(), fs::perms(0755));
        fs::create_directories(home_ / ".local/bin");
        // A link of the built program: an install replaces the name, never the file's bytes.
        fs::create_hard_link(NORVO_PROGRAM, program());
        norvo_e2e::give_to_nobody(home_);
        fs::permissions(home_, fs::perms::owner_all);
    }

    fs::path program() const { return home_ / ".local/bin/norvo"; }

    fs::path config() const { return home_ / ".config/norvo"; }

    Finished norvo(std::vector<std::string> args) {
        std::vector<std::string> argv{program().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env{"HOME=" + home_.string(), "PATH=/usr/bin:/bin",
                                     "NORVO_ACCEPT_AGREEMENT=2"};
        for (char const* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (char const* value = std::getenv(pass)) {
                env.push_back(fmt::format("{}={}", pass, value));
            }
        }
        auto const n = ++runs_;
        return norvo_e2e::run({.argv = argv,
                               .env = env,
                               .cwd = home_,
                               .out = dir_.path() / fmt::format("out.{}", n),
                               .err = dir_.path() / fmt::format("err.{}", n),
                               .keep_user = !norvo_e2e::is_root()});
    }

    norvo_base::testing::TempDir dir_;
    fs::path home_ = dir_.path() / "home";
    int runs_ = 0;
};

TEST_P(UpdateFromStage, AReleaseNotSignedByTheProductsKeyChangesNothing) {
    auto const& c = GetParam();
    norvo_update::testing::TestKey key;
    auto const stage = dir_.path() / "stage";
    write_stage(stage, key, c.key_id, "#!/bin/sh\necho replaced\n");
    norvo_e2e::give_to_nobody(stage);

    struct stat before {};

    ASSERT_EQ(::stat(program().c_str(), &before), 0);

    auto ran = norvo({"update", "--from", stage.string()});

    EXPECT_NE(ran.status, 0) << ran.said();
    EXPECT_NE((ran.out + ran.err).find(c.said), std::string::npos) << ran.said();

    struct stat after {};

    ASSERT_EQ(::stat(program().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_FALSE(fs::exists(program().string() + ".prev"));
    EXPECT_FALSE(fs::exists(config() / "updates/trial.json"));
    EXPECT_FALSE(fs::exists(config() / "updates/release-accepted.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, UpdateFromStage,
    ::testing::Values(Refusal{"AnUnknownKey", "test-key",
                              "release document has no signature by an accepted key"},
                      Refusal{"AForgedSignatureOfTheProductsKey", "norvo-release-2026-11",
                              "release signature by norvo-release-2026-11 does not verify"}),
    [](auto const& info) { return info.param.name; });

}  // namespace
