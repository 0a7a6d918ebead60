/*
 * Checks the path of a downloaded program from a byte stream to a runnable file in the staging
 * folder. target_for describes the expected bytes, a ByteReader supplies the actual ones, and
 * ArtifactStager copies them to a temporary file, proves length and digest, and leaves the result
 * under its final name. The tests vary one side at a time: the bytes, what already lies in the
 * folder, or the file system, which is made to fail step by step. Target validation, the digest
 * helpers and verify_artifact are also tested on their own.
 */
#include "update/staging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "support/bytes.hpp"
#include "support/faulty_file_system.hpp"
#include "update/digest.hpp"
#include "update/health_check.hpp"

namespace {

using namespace norvo_update;
using norvo_base::testing::mode_of;
using norvo_base::testing::TempDir;
using norvo_update::testing::slurp;
using norvo_update::testing::StringReader;

// Length and digest are both taken from bytes, so the target is valid for exactly that content. A
// test provokes a mismatch by giving the reader other bytes. The version becomes part of the
// staged name, as in machine-0.1.25.
ArtifactTarget target_for(std::string const& bytes, std::string version = "0.1.25") {
    return ArtifactTarget{.component = "machine",
                          .platform = "macos",
                          .architecture = "x86_64",
                          .format = "single-file",
                          .version = std::move(version),
                          .url = "https://dl.example/v/0.1.25/norvo",
                          .sha256 = sha256_hex(bytes),
                          .length = bytes.size()};
}

// Each case starts from a valid target and spoils or alters one field, so the error can be traced
// to that field. An empty error means the target must be accepted.
TEST(ArtifactTargetValidate, RulesTable) {
    struct Case {
        std::string name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*change)(ArtifactTarget&);
        std::string error;
    };

    std::vector<Case> const cases = {
        {"https only", [](ArtifactTarget& t) { t.url = "https://"; }, ""},
        {"upper digest", [](ArtifactTarget& t) { t.sha256 = std::string(64, 'A'); }, ""},
        {"blank version", [](ArtifactTarget& t) { t.version = "   "; },
         "manifest: targets[0].version must not be empty"},
        {"zero length", [](ArtifactTarget& t) { t.length = 0; },
         "manifest: targets[0].length must be greater than zero"},
        {"short digest", [](ArtifactTarget& t) { t.sha256 = "abc"; },
         "manifest: targets[0].sha256 must be a 64-character hexadecimal digest"},
        {"slash in version", [](ArtifactTarget& t) { t.version = "1/2"; },
         "unsafe targets[0].version path segment: \"1/2\""},
        {"http", [](ArtifactTarget& t) { t.url = "http://x/y"; },
         "manifest: targets[0].url must be an https URL without control characters"},
        {"upper scheme", [](ArtifactTarget& t) { t.url = "HTTPS://x/y"; },
         "manifest: targets[0].url must be an https URL without control characters"},
        {"tab", [](ArtifactTarget& t) { t.url = "https://x/\ty"; },
         "manifest: targets[0].url must be an https URL without control characters"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = target_for("abc");
        c.change(t);
        // The argument is the target's index in the manifest and appears in the messages as
        // targets[0].
        auto r = t.validate(0);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(Digests, FollowTheStandardVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The zero byte shows that each byte gives two digits, leading zero included: 0x00 becomes
    // "00", not "0".
    std::uint8_t const two[] = {0x00, 0xff};
    EXPECT_EQ(hex_lower(two), "00ff");
    EXPECT_EQ(hex_lower(std::span<std::uint8_t const>{}), "");
    TempDir dir;
    // A missing file is a success without a digest, whereas a path that exists but can't be read
    // as a file, here a folder, is an Io error.
    EXPECT_EQ(*digest_file_if_present(dir / "missing"), std::nullopt);
    EXPECT_EQ(digest_file_if_present(dir.path()).error().kind, UpdateError::Kind::Io);
    // The root folder is its own parent, so syncing must work there too.
    EXPECT_TRUE(sync_parent("/"));
}

// Uses a real program as the artifact, because the last step runs the staged file and compares its
// output.
TEST(ArtifactStager, StagesPrivatelyAndMakesTheProvenFileRunnable) {
    TempDir dir;
    auto bytes = slurp(NORVO_UPDATE_PROBE);
    ArtifactStager stager(StagingLayout{dir.path()});
    StringReader reader(bytes);
    auto target = target_for(bytes);
    // Upper case in the target still matches; the result is lower case.
    std::transform(target.sha256.begin(), target.sha256.end(), target.sha256.begin(), ::toupper);
    auto staged = stager.stage_reader_for_transaction(target, "t1", reader);
    ASSERT_TRUE(staged) << staged.error().message();
    EXPECT_EQ(staged->path, dir / "staging" / "machine-0.1.25");
    EXPECT_EQ(staged->digest, sha256_hex(bytes));
    EXPECT_EQ(staged->length, bytes.size());
    EXPECT_EQ(mode_of(staged->path), 0755);
    EXPECT_FALSE(std::filesystem::exists(dir / "staging" / "machine-0.1.tmp-t1"));
    // Running the file proves more than its mode does: the bytes must have arrived intact and the
    // file must be executable.
    auto run = run_staged_health_check(staged->path, HealthCheckSpec::make({"--version"}));
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->stdout_bytes, "norvo 0.1.25\n");

    // A proven file already there is returned without reading the stream.
    StringReader unused("other");
    // The text "other" matches neither the length nor the digest, so the call could not succeed if
    // it staged this stream.
    auto again = stager.stage_reader_for_transaction(target, "t2", unused);
    ASSERT_TRUE(again);
    EXPECT_EQ(unused.reads(), 0);
}

// The mode has to be observed during staging, since by the time the call returns the temporary
// name is gone and the final file has mode 0755.
TEST(ArtifactStager, TheTemporaryFileIsPrivateUntilVerified) {
    TempDir dir;
    std::string bytes = "program";

    // A reader that looks at the temporary file while the copy runs.
    struct Peek final : norvo_update::ByteReader {
        std::filesystem::path temporary;
        std::string text;
        bool done = false;
        // Stays 0 unless the stager asks for the end of the stream, so the check for 0600 also
        // fails if that second read never comes.
        int seen_mode = 0;

        // The first call delivers the whole text, which must fit into buf. The second reports the
        // end, and just before that it records the mode, when all bytes have been handed over but
        // the stager can't yet know that the stream is complete.
        norvo_platform::sys::Result<std::size_t> read(std::span<std::byte> buf) override {
            if (done) {
                seen_mode = mode_of(temporary);
                return std::size_t{0};
            }
            done = true;
            std::memcpy(buf.data(), text.data(), text.size());
            return text.size();
        }
    } peek;

    peek.temporary = dir / "staging" / "machine-0.1.tmp-t1";
    peek.text = bytes;
    ArtifactStager stager(StagingLayout{dir.path()});
    ASSERT_TRUE(stager.stage_reader_for_transaction(target_for(bytes), "t1", peek));
    EXPECT_EQ(peek.seen_mode, 0600);
}

// A stream that is too long and one with the right length but wrong content fail with different
// kinds, and both must leave the staging folder empty.
TEST(ArtifactStager, OneExtraByteIsLengthMismatchAndLeavesNothing) {
    TempDir dir;
    ArtifactStager stager(StagingLayout{dir.path()});
    StringReader reader("abcd");
    auto r = stager.stage_reader_for_transaction(target_for("abc", "7"), "t1", reader);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateError::Kind::LengthMismatch);
    // The target allows 3 bytes and the reader holds 4, so the surplus byte has to be read and
    // counted rather than cut off.
    EXPECT_EQ(r.error().actual_length, 4u);
    // The temporary suffix takes the place of the part after the last dot. machine-7 has no dot
    // and keeps its whole name, while machine-0.1.25 becomes machine-0.1.tmp-t1.
    EXPECT_EQ(r.error().path, dir / "staging" / "machine-7.tmp-t1");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "staging"));

    // "abd" is 3 bytes long like "abc", so it passes the length check and fails on the digest.
    StringReader wrong("abd");
    auto d = stager.stage_reader_for_transaction(target_for("abc", "7"), "t1", wrong);
    EXPECT_EQ(d.error().kind, UpdateError::Kind::DigestMismatch);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "staging"));
}

// Both attempts use transaction t1 and therefore the same temporary name. The first finds the name
// taken and fails, but the second succeeds, so the failed attempt must have cleared the leftover
// away.
TEST(ArtifactStager, ALeftoverTemporaryFileFailsOnceThenStagingSucceeds) {
    TempDir dir;
    dir.write("staging/machine-0.1.tmp-t1", "crash leftover");
    ArtifactStager stager(StagingLayout{dir.path()});
    StringReader first("abc");
    auto r = stager.stage_reader_for_transaction(target_for("abc"), "t1", first);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateError::Kind::Io);
    EXPECT_EQ(r.error().path, dir / "staging" / "machine-0.1.tmp-t1");
    StringReader second("abc");
    EXPECT_TRUE(stager.stage_reader_for_transaction(target_for("abc"), "t1", second));
}

TEST(ArtifactStager, ALinkOrFolderAtTheStagedPathIsRefusedAndLeftAlone) {
    TempDir dir;
    // The link's target holds exactly the expected bytes, so the refusal must come from the kind
    // of entry and not from its content.
    auto real = dir.write("elsewhere", "abc");
    std::filesystem::create_directories(dir / "staging");
    std::filesystem::create_symlink(real, dir / "staging" / "machine-0.1.25");
    std::filesystem::create_directories(dir / "staging" / "machine-0.1.26");
    ArtifactStager stager(StagingLayout{dir.path()});
    for (auto version : {"0.1.25", "0.1.26"}) {
        StringReader reader("abc");
        auto r = stager.stage_reader_for_transaction(target_for("abc", version), "t1", reader);
        ASSERT_FALSE(r);
        auto path = dir / "staging" / ("machine-" + std::string(version));
        EXPECT_EQ(r.error().message(),
                  "staging: staging target is not a regular file: " + path.string());
    }
    // is_symlink looks at the entry itself. Together with the content check it shows that neither
    // the link nor the file behind it was replaced.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "staging" / "machine-0.1.25"));
    EXPECT_EQ(slurp(real), "abc");
}

// 0.1.25 has the wrong content. 0.1.26 has the right content but mode 0666, which lets other users
// write to it, so a matching digest alone doesn't let a file be reused.
TEST(ArtifactStager, AWrongOrSharedFileAlreadyThereIsReplaced) {
    TempDir dir;
    ArtifactStager stager(StagingLayout{dir.path()});
    dir.write("staging/machine-0.1.25", "old");
    auto shared = dir.write("staging/machine-0.1.26", "abc");
    std::filesystem::permissions(shared, std::filesystem::perms(0666));
    for (auto version : {"0.1.25", "0.1.26"}) {
        StringReader reader("abc");
        auto r = stager.stage_reader_for_transaction(target_for("abc", version), "t1", reader);
        ASSERT_TRUE(r) << r.error().message();
        // One read yields the 3 bytes and a second returns 0 for the end. A count of 0 would mean
        // that the existing file had been accepted.
        EXPECT_EQ(reader.reads(), 2);
        EXPECT_EQ(slurp(r->path), "abc");
        EXPECT_EQ(mode_of(r->path), 0755);
    }
}

// Raises n until a run completes without the plan firing, so the number of steps needn't be known
// here and new steps are covered by themselves. Each pass gets its own folder, so remains of one
// fault can't affect the next.
TEST(ArtifactStager, AFaultAtAnyStepLeavesNoTemporaryFileAndNoUnprovenStagedFile) {
    for (int n = 0;; ++n) {
        SCOPED_TRACE(n);
        TempDir dir;
        norvo_base::testing::FaultPlan plan(n);
        norvo_update::testing::FaultyFileSystem fs(plan);
        ArtifactStager stager(StagingLayout{dir.path()}, fs);
        StringReader reader("abc");
        auto r = stager.stage_reader_for_transaction(target_for("abc"), "t1", reader);
        auto staged = dir / "staging" / "machine-0.1.25";
        if (!plan.fired()) {
            ASSERT_TRUE(r);
            break;
        }
        ASSERT_FALSE(r) << plan.failed_step();
        EXPECT_FALSE(std::filesystem::exists(dir / "staging" / "machine-0.1.tmp-t1"))
            << plan.failed_step();
        // A step can fail after the file has received its final name, so the file may exist
        // despite the error. It must then be complete and have its final mode.
        if (std::filesystem::exists(staged)) {
            EXPECT_EQ(slurp(staged), "abc");
            EXPECT_EQ(mode_of(staged), 0755);
        }
    }
}

TEST(VerifyArtifact, ProvesLengthThenDigest) {
    TempDir dir;
    auto file = dir.write("f", "abc");
    EXPECT_EQ(verify_artifact(file, target_for("abc"))->digest, sha256_hex("abc"));
    // The target for "abcd" differs from the file in length and in digest. That LengthMismatch is
    // reported shows which check comes first.
    EXPECT_EQ(verify_artifact(file, target_for("abcd")).error().kind,
              UpdateError::Kind::LengthMismatch);
    EXPECT_EQ(verify_artifact(file, target_for("abd")).error().message(),
              "artifact digest mismatch at " + file.string() + ": expected " + sha256_hex("abd") +
                  ", got " + sha256_hex("abc"));
}

}  // namespace
