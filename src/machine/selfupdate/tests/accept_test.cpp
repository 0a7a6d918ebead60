/*
 * Takes release documents and artifacts through the checks that come before an installation and
 * pins the exact error texts. The Accept tests build a document with a ReleaseFixture, pass that
 * fixture's context with it, and use a temporary folder as the config folder, where the record of
 * accepted metadata lives between calls. The CannotInstall table asks whether a program at a given
 * path may replace itself. The Download tests serve or stage bytes, compare them with the size and
 * digest an artifact states, and judge a refusal by its text and by the absence of the target
 * file.
 */
#include "machine/selfupdate/accept.hpp"

#include <gtest/gtest.h>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "machine/https/tests/support/https_test_server.hpp"
#include "support/desktop_home.hpp"
#include "support/release_fixture.hpp"
#include "support/run.hpp"

namespace {

using namespace norvo_machine::selfupdate;
using fixture::ArtifactSpec;
using fixture::ReleaseFixture;
using norvo_base::testing::TempDir;

TEST(Accept, ReplayAndVersionRules) {
    ReleaseFixture f;
    TempDir dir;
    // `again` admits a release equal to the installed version. It does not admit an older one, as
    // the last two expectations show.
    auto accept = [&](std::string version, std::uint64_t metadata, bool again = false) {
        return accept_with(dir.path(), f.document(version, metadata), "linux", "x86_64", again,
                           f.context());
    };
    // No record: any metadata version passes.
    auto first = accept("0.1.26", 7);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->machine.id, "norvo-linux-x86_64");
    EXPECT_FALSE(first->app);
    ASSERT_TRUE(record_accepted(dir.path(), 7));
    EXPECT_TRUE(accept("0.1.26", 7));
    // The record now holds 7. The document with 7 passed again just above and 6 is a replay, so
    // the rule is "not below the record", which lets one release be tried more than once.
    auto replayed = accept("0.1.26", 6);
    ASSERT_FALSE(replayed);
    ASSERT_TRUE(replayed.error().release);
    EXPECT_EQ(replayed.error().release->kind, norvo_update::release::ReleaseError::Kind::Replay);

    // Metadata 7 equals the record, so only the version rule can refuse here.
    EXPECT_EQ(accept("0.1.25", 7).error().message(),
              "release 0.1.25 is not newer than the installed 0.1.25");
    EXPECT_TRUE(accept("0.1.25", 7, true));
    EXPECT_FALSE(accept("0.1.24", 7, true));
}

TEST(Accept, RecordNeverGoesDownAndBadRecordsFail) {
    ReleaseFixture f;
    TempDir dir;
    auto const path = dir.path() / "updates/release-accepted.json";
    ASSERT_TRUE(record_accepted(dir.path(), 5));
    EXPECT_EQ(norvo_base::testing::read_bytes(path), R"({"metadata_version":5})");
    // The modification time shows that neither call rewrote the file. For the repeated 5 the
    // content alone could not tell, because a rewrite would give the same bytes.
    auto const before = std::filesystem::last_write_time(path);
    ASSERT_TRUE(record_accepted(dir.path(), 5));
    ASSERT_TRUE(record_accepted(dir.path(), 3));
    EXPECT_EQ(std::filesystem::last_write_time(path), before);
    EXPECT_EQ(last_accepted(dir.path()), 5u);

    // A record that exists but gives no usable number is an error, not "no record". Otherwise a
    // damaged file would let any metadata version through, including the 1 used here after a
    // recorded 5.
    for (auto const* bad : {R"({"metadata_version":-1})", "{}"}) {
        dir.write("updates/release-accepted.json", bad);
        auto accepted =
            accept_with(dir.path(), f.document("0.1.26", 1), "linux", "x86_64", false, f.context());
        ASSERT_FALSE(accepted) << bad;
        EXPECT_EQ(accepted.error().message(), path.string() + ": no metadata_version");
    }
}

TEST(Accept, ArtifactFormats) {
    ReleaseFixture f;
    TempDir dir;
    ArtifactSpec zipped;
    zipped.format = "app-zip";
    auto refused = accept_with(dir.path(), f.document("0.1.26", 1, {zipped}), "linux", "x86_64",
                               false, f.context());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "release artifact norvo-linux-x86_64 is app-zip, not single-file");

    // An app in an unsupported format is left out and does not fail the release: the machine
    // artifact beside it is still accepted and `app` stays empty.
    ArtifactSpec app;
    app.id = "app";
    app.component = "app";
    app.format = "dmg";
    auto without_app = accept_with(dir.path(), f.document("0.1.26", 1, {ArtifactSpec{}, app}),
                                   "linux", "x86_64", false, f.context());
    ASSERT_TRUE(without_app) << without_app.error().message();
    EXPECT_FALSE(without_app->app);

    // The document's only artifact is for macos while linux is asked for, so there is nothing to
    // pick and acceptance fails.
    ArtifactSpec other_platform;
    other_platform.platform = "macos";
    EXPECT_FALSE(accept_with(dir.path(), f.document("0.1.26", 1, {other_platform}), "linux",
                             "x86_64", false, f.context()));
}

TEST(Accept, ReleaseKeysRefuseBadDigits) {
    using norvo_product::ReleaseKey;
    EXPECT_EQ(release_keys({ReleaseKey{"a", "abc"}}).error(),
              "release keys: release key a: expected 64 hexadecimal characters");
    // 63 valid digits and a `g` make the full 64 characters, so this key passes the length check
    // and fails on the digit; 0x67 is the byte value of `g`.
    EXPECT_EQ(release_keys({ReleaseKey{"b", std::string(63, '0') + "g"}}).error(),
              "release keys: release key b: invalid hexadecimal byte 0x67");
}

TEST(Accept, StageIsReadFromItsFolder) {
    ReleaseFixture f;
    TempDir dir;
    dir.write("stage/release.json", f.document("0.1.26", 1));
    auto accepted =
        accept_stage(dir.path(), dir.path() / "stage", false, "linux", "x86_64", f.context());
    ASSERT_TRUE(accepted) << accepted.error();
    // The folder travels with the accepted release. The install tests depend on that, since they
    // hand `install` nothing else that names the stage.
    EXPECT_EQ(accepted->stage, dir.path() / "stage");
    EXPECT_FALSE(
        accept_stage(dir.path(), dir.path() / "none", false, "linux", "x86_64", f.context()));
}

TEST(CannotInstall, PackageManagersThenTheDesktopLayout) {
    namespace desktop = norvo_update_macos::desktop;
    TempDir dir;
    fixture::DesktopHome home(dir.path(), dir.path() / "config");
    auto const placed = dir.write(".local/bin/norvo", "program");
    auto const elsewhere = dir.write("opt/norvo", "program");
    // The app's helper holds the same bytes as the placed copy. That equality is what makes the
    // first `placed` case installable, and the next case breaks it.
    dir.write("Applications/norvo.app/Contents/Helpers/norvo", "program");
    auto const layout = home.layout();

    struct Case {
        std::filesystem::path program;
        std::function<void()> arrange;
        std::optional<std::string> reason;
    };

    // The order matters, because each arrangement stays on disk for the cases after it: the
    // helper's bytes change, then the whole app goes, then a socket appears while no app is there.
    // `/opt/homebrew` itself is not a path inside that folder, so it falls through to the layout
    // check.
    std::vector<Case> const cases = {
        {"/opt/homebrew/bin/norvo", [] {},
         "/opt/homebrew/bin/norvo belongs to a package manager; update it there"},
        {"/nix/store/x/norvo", [] {},
         "/nix/store/x/norvo belongs to a package manager; update it there"},
        {"/opt/homebrew", [] {}, std::string(desktop::layout_unknown)},
        {elsewhere, [] {}, std::string(desktop::layout_unknown)},
        {placed, [] {}, std::nullopt},  // the copy the app carries
        {placed, [&] { dir.write("Applications/norvo.app/Contents/Helpers/norvo", "other"); },
         std::string(desktop::copy_not_the_apps)},
        {placed, [&] { std::filesystem::remove_all(dir.path() / "Applications"); },
         std::nullopt},  // a single file
        {placed, [&] { dir.write("config/helper.sock", ""); },
         std::string(desktop::layout_foreign)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.program.string());
        c.arrange();
        EXPECT_EQ(cannot_install(c.program, layout), c.reason);
    }
}

// `dir` has to be declared before `into`, whose initializer reads it; members are initialized in
// declaration order.
struct Download : ::testing::Test {
    TempDir dir;
    norvo_machine::testing::HttpsTestServer server{nullptr};
    std::filesystem::path into = dir.path() / ".norvo-0.1.26.new";

    // Size and digest both come from `bytes`, so a test creates a mismatch by serving something
    // else or by altering the returned artifact.
    norvo_update::release::Artifact artifact(std::string const& bytes) {
        norvo_update::release::Artifact a;
        a.file = "norvo";
        a.url = fmt::format("http://127.0.0.1:{}/norvo", server.port());
        a.size = bytes.size();
        a.sha256 = norvo_update::sha256_hex(bytes);
        return a;
    }

    std::expected<void, std::string> fetch(norvo_update::release::Artifact a,
                                           FetchOptions options = {}) {
        return fixture::run(fetch_checked(std::move(a), options, into, 0755));
    }
};

TEST_F(Download, WritesTheCheckedFileWithItsMode) {
    // Three mebibytes cannot arrive in one network packet, so size and digest have to be right
    // over a body received in pieces.
    std::string const body(3 << 20, 'x');
    server.reply_with(norvo_machine::testing::Reply{.body = body});
    auto fetched = fetch(artifact(body));
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(norvo_base::testing::read_bytes(into), body);
    EXPECT_EQ(norvo_base::testing::mode_of(into), 0755);
}

TEST_F(Download, RefusalsKeepNothing) {
    std::string const body = "0123456789";

    struct Case {
        std::string name;
        norvo_machine::testing::Reply reply;
        std::function<void(norvo_update::release::Artifact&)> change;
        std::string error;
    };

    auto a = artifact(body);
    // The reported size stops one past the stated 10: 11 served bytes, 1 << 20 generated ones and
    // 20 chunked ones all read "11 bytes". A shorter body is reported with its real length, 3.
    std::vector<Case> const cases = {
        {"one byte more", {.body = body + "!"}, {}, "norvo: 11 bytes, the release says 10"},
        {"far longer", {.generated_bytes = 1 << 20}, {}, "norvo: 11 bytes, the release says 10"},
        {"chunked longer",
         {.body = body + body, .chunked = true},
         {},
         "norvo: 11 bytes, the release says 10"},
        {"shorter", {.body = "012"}, {}, "norvo: 3 bytes, the release says 10"},
        {"other digest",
         {.body = "abcdefghij"},
         {},
         "norvo: the download does not match the release's checksum"},
        {"upper-case digest",
         {.body = body},
         [](auto& x) {
             // The digest keeps its value and changes only its letter case, which already counts
             // as a mismatch: the comparison expects lower-case hexadecimal.
             for (auto& c : x.sha256) {
                 c = static_cast<char>(std::toupper(c));
             }
         },
         "norvo: the download does not match the release's checksum"},
        {"not found", {.status = 404, .body = "gone"}, {}, a.url + ": HTTP 404"},
    };
    for (auto const& c : cases) {
        server.reply_with(c.reply);
        // `change` edits a copy, so the artifact is intact for the next case. Cases without a
        // change hold an empty function, and calling that would throw.
        auto changed = a;
        if (c.change) {
            c.change(changed);
        }
        auto fetched = fetch(changed);
        ASSERT_FALSE(fetched) << c.name;
        EXPECT_EQ(fetched.error(), c.error) << c.name;
        EXPECT_FALSE(std::filesystem::exists(into)) << c.name;
    }
}

TEST_F(Download, StagedArtifactsAreCheckedTheSameWay) {
    std::string const body = "staged program";
    dir.write("stage/norvo", body);
    // A file already at the target must not get in the way; the fetch replaces it.
    dir.write(into.filename(), "stale");
    FetchOptions options;
    options.stage = dir.path() / "stage";
    ASSERT_TRUE(fetch(artifact(body), options));
    EXPECT_EQ(norvo_base::testing::read_bytes(into), body);
    auto wrong = artifact(body);
    // The staged file has 14 bytes and the release now says 15. The target still holds the good
    // result of the fetch before, and the refusal removes that too.
    wrong.size += 1;
    EXPECT_EQ(fetch(wrong, options).error(), "norvo: 14 bytes, the release says 15");
    EXPECT_FALSE(std::filesystem::exists(into));
}

}  // namespace
