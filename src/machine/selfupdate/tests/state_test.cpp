/*
 * Pins the exact bytes and the refusals of the records kept under `updates/` in a config folder:
 * the last status, the next check time, the skipped list and the trial. Tests that touch the disk
 * use a fresh TempDir as that folder, write through the `record` functions, and then compare the
 * raw file or load it back, so the stored form and the reader are both held. Others feed text
 * straight to the decoders. The last test turns status values into the sentence and exit code a
 * person gets.
 */
#include "machine/selfupdate/state.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/testing/temp_dir.hpp"
#include "platform/sys.hpp"

namespace {

namespace json = boost::json;
using namespace norvo_machine::selfupdate;
using norvo_base::testing::TempDir;

// A file that cannot be read becomes the text `<missing>`, so a comparison fails with a readable
// difference instead of touching an empty result.
std::string read(std::filesystem::path const& path) {
    return norvo_platform::sys::read_file(path).value_or("<missing>");
}

TEST(UpdateState, StatusIsSavedSortedUnderTheProgramVersion) {
    TempDir dir;
    auto const value =
        json::parse(R"({"state":"up_to_date","checked_at":1700000000,"version":"0.1.25"})");
    // The value is built with its keys as state, checked_at, version, and the file must hold them
    // as checked_at, state, version: the stored bytes do not depend on the order in which a status
    // was put together.
    record::save_status_as(dir.path(), value, "0.1.25");
    EXPECT_EQ(
        read(dir.path() / "updates/update-status.json"),
        R"({"program":"0.1.25","status":{"checked_at":1700000000,"state":"up_to_date","version":"0.1.25"}})");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "updates/update-status.json.tmp"));
}

// The temporary file is new and of a random name: a link at the old fixed name is never
// written through, and what a killed writer left goes with the next write.
TEST(UpdateState, AStateFileIsNeverWrittenThroughALinkBesideIt) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "updates");
    // The link dangles: `victim` does not exist. A write that followed it would create that file,
    // so its absence at the end is the proof.
    std::filesystem::create_symlink(dir.path() / "victim",
                                    dir.path() / "updates/update-status.json.tmp");
    // This leftover has the record's own file name between a leading dot and sixteen hex digits.
    // Saving the same record must sweep it away, though its random part differs from that of the
    // new write.
    auto const left = dir.write("updates/.update-status.json.0123456789abcdef.tmp", "half");
    auto const value = json::parse(R"({"state":"up_to_date","checked_at":1700000000})");
    record::save_status_as(dir.path(), value, "0.1.25");
    EXPECT_EQ(read(dir.path() / "updates/update-status.json"),
              R"({"program":"0.1.25","status":{"checked_at":1700000000,"state":"up_to_date"}})");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "victim"));
    EXPECT_FALSE(std::filesystem::exists(left));
}

TEST(UpdateState, KeptStatusOfAnOlderProgramIsDropped) {
    TempDir dir;
    auto const running = installed();
    auto const value = status("put_back", std::nullopt, std::string("x"));
    auto older = running;
    auto newer = running;
    // A status from a newer program still loads; only an older one is dropped. With 0.1.25
    // running, 0.1.24 is refused and 0.1.26 is accepted.
    newer.patch += 1;
    // A version with patch 0 has no older neighbour by patch alone, so the older half is left out
    // then.
    bool const has_older = running.patch > 0;
    if (has_older) {
        older.patch -= 1;
        record::save_status_as(dir.path(), value, older.to_string());
        EXPECT_FALSE(record::load_status(dir.path()));
    }
    record::save_status_as(dir.path(), value, newer.to_string());
    auto loaded = record::load_status(dir.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, value);
    // The status inside is the one that has just loaded; a `program` text that does not parse as a
    // version is enough to drop it.
    record::save_status_as(dir.path(), value, "not a version");
    EXPECT_FALSE(record::load_status(dir.path()));
}

TEST(UpdateState, StatusCarriesOnlyWhatIsGiven) {
    auto const up = status("up_to_date", norvo_update::release::Version{0, 1, 25});
    EXPECT_EQ(up.at("version"), "0.1.25");
    EXPECT_FALSE(up.as_object().contains("error"));
    // `status` stamps the time itself, so the test can only set a lower bound and not an exact
    // value.
    EXPECT_GT(up.at("checked_at").to_number<std::uint64_t>(), 1700000000u);
    auto const failed = status("failed", std::nullopt, std::string("boom"));
    EXPECT_FALSE(failed.as_object().contains("version"));
    EXPECT_EQ(failed.at("error"), "boom");
}

TEST(UpdateState, NextCheckReadsOnlyANonNegativeInteger) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> at;
    };

    // The largest value is 2^64 - 1, which does not fit a signed 64-bit integer, so a decoder that
    // took only signed numbers would lose it. A negative number, a fraction, a quoted number, an
    // array and cut-off text all give no time rather than an error.
    for (auto const& c : std::vector<Case>{{R"({"at":1700000600})", 1700000600},
                                           {R"({"at":-1})", std::nullopt},
                                           {R"({"at":1.5})", std::nullopt},
                                           {R"({"at":"12"})", std::nullopt},
                                           {R"([1])", std::nullopt},
                                           {R"({"at":18446744073709551615})", UINT64_MAX},
                                           {"{", std::nullopt}}) {
        EXPECT_EQ(record::decode_next_check(c.text), c.at) << c.text;
    }
    TempDir dir;
    // With no file yet the answer is the same as for a bad one: no time is known.
    EXPECT_FALSE(record::next_check(dir.path()));
    record::save_next_check(dir.path(), 1700000600);
    EXPECT_EQ(read(dir.path() / "updates/next-check.json"), R"({"at":1700000600})");
    EXPECT_EQ(record::next_check(dir.path()), 1700000600u);
}

TEST(UpdateState, SkipAddsOnceAndReplacesACorruptList) {
    TempDir dir;
    auto const path = dir.path() / "updates/skipped.json";
    ASSERT_TRUE(record::skip(dir.path(), "0.1.25"));
    ASSERT_TRUE(record::skip(dir.path(), "0.1.26"));
    // Repeating an entry succeeds and changes nothing: 0.1.25 stays first and is not moved behind
    // 0.1.26.
    ASSERT_TRUE(record::skip(dir.path(), "0.1.25"));
    EXPECT_EQ(read(path), R"(["0.1.25","0.1.26"])");
    // Text after a complete array spoils the whole file. Nothing is rescued from it, so 0.1.25 is
    // gone once the next skip writes a list with 0.1.27 alone.
    dir.write("updates/skipped.json", R"(["0.1.25"] x)");
    EXPECT_TRUE(record::skipped(dir.path()).empty());
    ASSERT_TRUE(record::skip(dir.path(), "0.1.27"));
    EXPECT_EQ(read(path), R"(["0.1.27"])");
}

TEST(UpdateState, TrialRecordsReadAsObjectsOrArrays) {
    struct Case {
        std::string text;
        std::optional<Trial> trial;
        std::string error{};
    };

    // An unknown key is ignored, and a null `bundle` reads like an absent one. The array form
    // gives the fields by position: version, starts, bundle. Errors are compared as whole texts,
    // so a change of wording in the decoder breaks these rows.
    std::vector<Case> const cases = {
        {R"({"version":"0.1.26","starts":2,"other":1})", Trial{"0.1.26", 2, std::nullopt}},
        {R"({"version":"0.1.26","starts":0,"bundle":null})", Trial{"0.1.26", 0, std::nullopt}},
        {R"({"version":"0.1.26","starts":1,"bundle":"/A/norvo.app"})",
         Trial{"0.1.26", 1, "/A/norvo.app"}},
        {R"(["0.1.26",3,null])", Trial{"0.1.26", 3, std::nullopt}},
        {R"({"starts":1})", std::nullopt, "missing field `version`"},
        {R"({"version":"0.1.26"})", std::nullopt, "missing field `starts`"},
        {"7", std::nullopt, "invalid type: integer `7`, expected struct Trial"},
        {R"({"version":"0.1.26","starts":-1})", std::nullopt,
         "invalid value: integer `-1`, expected u32 for `starts`"},
    };
    // A row with a trial must decode to it; a row without one must fail with exactly its `error`.
    for (auto const& c : cases) {
        auto decoded = record::decode_trial(c.text);
        if (c.trial) {
            ASSERT_TRUE(decoded) << c.text << ": " << decoded.error();
            EXPECT_EQ(*decoded, *c.trial) << c.text;
        } else {
            ASSERT_FALSE(decoded) << c.text;
            EXPECT_EQ(decoded.error(), c.error) << c.text;
        }
    }
    EXPECT_EQ(record::decode_kept("3").error(), "invalid type: integer `3`, expected struct Kept");
    EXPECT_EQ(record::decode_kept(R"({"status":1})").error(), "missing field `program`");
}

TEST(UpdateState, TrialIsWrittenInFieldOrderAndEnds) {
    TempDir dir;
    ASSERT_TRUE(record::begin_trial(dir.path(), "0.1.26"));
    // A new trial starts at 0, since no start has been counted yet, and a missing bundle is left
    // out of the file instead of being written as null.
    EXPECT_EQ(read(dir.path() / "updates/trial.json"), R"({"version":"0.1.26","starts":0})");
    ASSERT_TRUE(record::write_trial(dir.path(), Trial{"0.1.26", 2, "/A/norvo.app"}));
    EXPECT_EQ(read(dir.path() / "updates/trial.json"),
              R"({"version":"0.1.26","starts":2,"bundle":"/A/norvo.app"})");
    auto trial = record::read_trial(dir.path());
    // The result has two layers: the outer one says whether the record could be read, the inner
    // one whether there is a trial.
    ASSERT_TRUE(trial && *trial);
    EXPECT_EQ((*trial)->starts, 2u);
    ASSERT_TRUE(record::end_trial(dir.path()));
    // Ending a trial that has already ended succeeds, so a caller need not check for the file
    // first.
    ASSERT_TRUE(record::end_trial(dir.path()));
    trial = record::read_trial(dir.path());
    ASSERT_TRUE(trial);
    EXPECT_FALSE(*trial);
    // A broken file is an error in the outer layer, unlike the missing file above, which is a good
    // read with no trial.
    dir.write("updates/trial.json", "[");
    EXPECT_FALSE(record::read_trial(dir.path()));
}

TEST(NowAnswer, SentencesAndExitCodes) {
    struct Case {
        std::string value;
        std::string sentence;
        int code;
    };

    // Code 0 goes with up_to_date, busy and installed, 4 with an update that was not put in place
    // for a stated state, and 1 with a failure or no usable answer. A missing version shows as
    // `?`, and `put_back` has no sentence here, so it falls to the no-answer case like the bare 3.
    std::vector<Case> const cases = {
        {R"({"state":"available","version":"0.1.26"})",
         "norvo 0.1.26 is published and not installed: no reason given", 4},
        {R"({"state":"up_to_date"})", "norvo ? is the newest release", 0},
        {"3", "The update check gave no answer", 1},
        {R"({"state":"off"})", "Updates are off on this machine (machine.json update.mode = off)",
         4},
        {R"({"state":"busy"})",
         "A check is already running; its answer is in `norvo update --status`", 0},
        {R"({"state":"failed","error":"e"})", "The update check failed: e", 1},
        {R"({"state":"skipped","error":"why"})", "why", 4},
        {R"({"state":"installed","version":"0.1.26"})",
         "Installed norvo 0.1.26; the program restarts on it now", 0},
        {R"({"state":"dev_build"})", "dev build: updates come from make machine-install", 4},
        {R"({"state":"put_back"})", "The update check gave no answer", 1},
    };
    for (auto const& c : cases) {
        auto const value = json::parse(c.value);
        EXPECT_EQ(now::sentence(value), c.sentence) << c.value;
        EXPECT_EQ(now::exit_code(value), c.code) << c.value;
    }
    // A value that is not an object is replaced by one with the state `unknown` and the sentence
    // as its message, so the encoded answer is an object here too.
    auto const answered = now::answer(json::value("text"));
    EXPECT_EQ(record::encode_sorted(answered),
              R"({"message":"The update check gave no answer","state":"unknown"})");
    EXPECT_EQ(now::exit_code(answered), 1);
}

}  // namespace
