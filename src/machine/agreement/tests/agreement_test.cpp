/*
 * Checks the record file, the question and the gate on real files in temporary folders, with
 * string streams in place of the terminal and a fixed map in place of the environment. The
 * acceptance time is passed in, so records can be compared byte for byte. The gate's decisions are
 * rows of one table: a single test body sets up each row, calls terms_gate and then looks at the
 * file as well as the result. The expected numbers and texts assume that the product's terms are
 * at version 2, so a new version means changing them here.
 */
#include "machine/agreement/agreement.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "product/product.hpp"

namespace norvo_machine::agreement {
namespace {

namespace fs = std::filesystem;
using norvo_base::testing::TempDir;

using norvo_base::testing::read_bytes;

auto const t0 = std::chrono::system_clock::time_point(std::chrono::seconds{1700000000});

TEST(Accept, WritesAPrivatePrettyRecordEndingInANewline) {
    TempDir tmp;
    // Neither a nor b exists yet, so accept has to create both levels.
    auto config = tmp / "a/b";
    // The extra 900 ms must be dropped, not rounded up to the next second.
    auto r = accept(config, t0 + std::chrono::milliseconds{900});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (Record{.version = 2, .accepted_at = 1700000000}));
    // The exact bytes fix the order of the fields, the indentation of two blanks and the final
    // newline.
    EXPECT_EQ(read_bytes(config / "agreement.json"),
              "{\n  \"version\": 2,\n  \"accepted_at\": 1700000000\n}\n");

    struct stat st {};

    ASSERT_EQ(::stat((config / "agreement.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto back = load(config);
    ASSERT_TRUE(back);
    EXPECT_EQ(**back, *r);
    // Five seconds before the epoch is recorded as 0. This call also replaces an existing record,
    // where the first one created it.
    EXPECT_EQ(accept(config, std::chrono::system_clock::time_point(std::chrono::seconds{-5}))
                  ->accepted_at,
              0u);
}

TEST(Accept, ALeftoverTemporaryFileNeitherBlocksNorIsWrittenThrough) {
    TempDir tmp;
    tmp.write("victim", "junk");
    // The link has a temporary name that can be guessed from the pid and points at another file. A
    // writer that opened such a name and followed the link would overwrite "junk".
    fs::create_symlink(tmp / "victim",
                       tmp / ("agreement.json." + std::to_string(::getpid()) + ".tmp"));
    ASSERT_TRUE(accept(tmp.path(), t0));
    EXPECT_EQ(read_bytes(tmp / "victim"), "junk");
    // symlink_status does not follow links, so the check fails if the record itself ended up as a
    // link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp / "agreement.json")));
}

TEST(Accept, AFailedWriteKeepsWhatWasThereAndLeavesNoTemporaryFile) {
    TempDir tmp;
    // A folder stands where the record belongs, and a file cannot be renamed over a folder, so the
    // write fails whatever rights the test runs with.
    fs::create_directory(tmp / "agreement.json");
    tmp.write("agreement.json/x", "kept");
    auto r = accept(tmp.path(), t0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("writing " + (tmp / "agreement.json").string()));
    EXPECT_EQ(read_bytes(tmp / "agreement.json/x"), "kept");
    // The lock file stays behind after the lock is released, so it is expected here; a temporary
    // file in the list would be a leftover of the failed write.
    EXPECT_EQ(norvo_base::testing::names_in(tmp.path()),
              (std::vector<std::string>{"agreement.json", "machine.json.lock"}));
}

// The record is replaced under the configuration lock, which clears what killed writers left.
TEST(Accept, TemporaryFilesOfKilledWritersDoNotStay) {
    TempDir tmp;
    // This name has a leading dot and a run of hexadecimal digits, and the content stops in the
    // middle of a record, as after a writer that was killed.
    tmp.write(".agreement.json.0123456789abcdef.tmp", "{\"version\":");
    ASSERT_TRUE(accept(tmp.path(), t0));
    EXPECT_EQ(norvo_base::testing::names_in(tmp.path()),
              (std::vector<std::string>{"agreement.json", "machine.json.lock"}));
}

// What stands where the record or its folder belongs is refused at once, with what to do.
TEST(Load, AFifoOrAFileForTheFolderIsNamedWithTheRemedy) {
    TempDir tmp;
    auto const record = tmp / "agreement.json";
    // A plain blocking open of a FIFO for reading waits until a writer comes, so a load that did
    // not guard against it would hang this test rather than fail it.
    ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
    auto fifo = load(tmp.path());
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().message(),
              record.string() +
                  " is not a regular file; remove it, and the terms of use are asked for again");

    tmp.write("afile", "x");
    // The file is passed as the config folder, so the record path runs through it and the system
    // answers ENOTDIR.
    auto file = load(tmp / "afile");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), (tmp / "afile").string() +
                                          " is not a folder; name the config folder with "
                                          "--config-dir");
}

TEST(TermsGate, OnAFreshHomeTheConfigFolderIsCreatedPrivate) {
    TempDir home;
    auto const config = home / ".config/norvo";
    std::map<std::string, std::string, std::less<>> vars{{"NORVO_ACCEPT_AGREEMENT", "2"}};
    config::FixedEnvironment env(vars);
    std::istringstream in;
    std::ostringstream err;
    // With the mask fixed at 022 the expected 0700 and 0600 must come from the modes the code asks
    // for, not from a strict mask of the caller. The old mask is put back before the first ASSERT,
    // which could leave the test early.
    auto const old_mask = ::umask(022);
    auto r = terms_gate(config, GateInput{.env = env, .interactive = false, .now = t0}, in, err);
    ::umask(old_mask);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(norvo_base::testing::mode_of(config), 0700);
    EXPECT_EQ(norvo_base::testing::mode_of(config / "agreement.json"), 0600);
}

TEST(Load, IsStrictAboutTheRecord) {
    struct Case {
        std::string text;
        std::optional<Record> record;
    };

    // The first two rows are the accepted shapes, object and array. Each of the others breaks one
    // rule: an unknown key, a version given as a string, a missing field, a repeated field, and
    // text after the value.
    for (auto const& c : std::vector<Case>{
             {R"({"version":2,"accepted_at":7})", Record{2, 7}},
             {"[3, 8]\n", Record{3, 8}},
             {R"({"version":2,"accepted_at":7,"extra":1})", {}},
             {R"({"version":"2","accepted_at":7})", {}},
             {R"({"version":2})", {}},
             {R"({"version":2,"version":2,"accepted_at":7})", {}},
             {R"({"version":2,"accepted_at":7} x)", {}},
         }) {
        SCOPED_TRACE(c.text);
        TempDir tmp;
        tmp.write("agreement.json", c.text);
        auto r = load(tmp.path());
        if (c.record) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(**r, *c.record);
        } else {
            ASSERT_FALSE(r);
            // The file itself can be read, so the failure must be Parse and not Read.
            EXPECT_TRUE(std::holds_alternative<Error::Parse>(r.error().v));
            EXPECT_TRUE(r.error().message().starts_with((tmp / "agreement.json").string() +
                                                        " is not an agreement record: "));
        }
    }
    TempDir empty;
    // A missing file is a success that holds nothing, which the gate can tell apart from a broken
    // record.
    EXPECT_EQ(*load(empty.path()), std::nullopt);
}

TEST(Prompt, ShowsTheProductLinksAndEndsWithTheQuestion) {
    auto const& p = *norvo_product::PRODUCT;
    // The links are taken from the product, so a changed link does not break the test, but changed
    // wording does.
    EXPECT_EQ(prompt(),
              "By installing you accept the NORVO terms of use.\nTerms: " + p.agreement.full +
                  "\nPrivacy: " + p.legal.privacy + "\nSecurity: " + p.legal.security +
                  "\nCookies: " + p.legal.cookies + "\n\nI agree [y/N] ");
}

TEST(AskAgreement, MeansYesOnlyForYOrYes) {
    // "Yes" without a newline still counts, because the characters before the end of input are
    // read. The empty string is end of input at once, which gives no rather than an error.
    for (auto [answer, yes] : std::vector<std::pair<std::string, bool>>{{"y\n", true},
                                                                        {" YES \n", true},
                                                                        {"Yes", true},
                                                                        {"yesplease\n", false},
                                                                        {"no\n", false},
                                                                        {"\n", false},
                                                                        {"", false}}) {
        SCOPED_TRACE(answer);
        std::istringstream in(answer);
        std::ostringstream err;
        auto r = ask_agreement(in, err);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, yes);
        // The question is written exactly once and nothing follows it, whatever the answer.
        EXPECT_EQ(err.str(), prompt());
    }
}

struct GateCase {
    std::string name;
    // No value means no file, while an empty string means an empty file, which is a broken record.
    std::optional<std::string> record;  // agreement.json before
    // No value leaves the variable unset; a blank string sets it, and the gate reports that as an
    // error of its own.
    std::optional<std::string> variable;
    bool interactive;
    std::string typed;
    // May hold {full} and {path}, which the test body fills in: the path lies in a temporary
    // folder that does not exist yet when the table is built.
    std::string failure;  // empty: passes
    // When false, the file must be as it was before the call, or still missing.
    bool written;         // a record of version 2 at t0 afterwards
};

class Gate : public ::testing::TestWithParam<GateCase> {};

TEST_P(Gate, DecidesAsTheRecordTheVariableAndThePersonSay) {
    auto const& c = GetParam();
    TempDir tmp;
    if (c.record) {
        tmp.write("agreement.json", *c.record);
    }
    std::istringstream in(c.typed);
    std::ostringstream err;
    std::map<std::string, std::string, std::less<>> vars;
    if (c.variable) {
        vars["NORVO_ACCEPT_AGREEMENT"] = *c.variable;
    }
    config::FixedEnvironment env(vars);
    auto r = terms_gate(tmp.path(), GateInput{.env = env, .interactive = c.interactive, .now = t0},
                        in, err);
    auto const full = norvo_product::PRODUCT->agreement.full;
    if (c.failure.empty()) {
        EXPECT_TRUE(r) << r.error().message();
    } else {
        ASSERT_FALSE(r);
        std::string expected = c.failure;
        if (auto at = expected.find("{full}"); at != std::string::npos) {
            // Both placeholders, {full} here and {path} below, are six characters long.
            expected.replace(at, 6, full);
        }
        if (auto at = expected.find("{path}"); at != std::string::npos) {
            expected.replace(at, 6, (tmp / "agreement.json").string());
        }
        EXPECT_EQ(r.error().message(), expected);
    }
    // Only the written branch uses this result. For a row with a broken record load fails here, so
    // the next branch compares the raw bytes instead.
    auto now = load(tmp.path());
    if (c.written) {
        ASSERT_TRUE(now && *now);
        EXPECT_EQ(**now, (Record{2, 1700000000}));
    } else if (c.record) {
        // Equal bytes show that the gate neither repaired a broken record nor rewrote a current or
        // newer one.
        std::ifstream f(tmp / "agreement.json");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), *c.record);
    } else {
        EXPECT_FALSE(fs::exists(tmp / "agreement.json"));
    }
}

// The last argument turns each row's name into the end of the test's name, so names must be unique
// and made of letters, digits or underscores. In the BadRecord row, column 14 is the closing quote
// of "2": the brace is column 1, "version" takes 2 to 10, the colon 11 and the value 12 to 14.
INSTANTIATE_TEST_SUITE_P(
    Agreement, Gate,
    ::testing::Values(
        GateCase{"VariableWithBlanksAccepts", {}, " 2 ", false, "", "", true},
        GateCase{"LeadingZeroIsWrongVersion",
                 {},
                 " 02",
                 false,
                 "",
                 "NORVO_ACCEPT_AGREEMENT= 02 does not name this program's terms, which are "
                 "version 2 ({full})",
                 false},
        GateCase{"WrongVersionEvenWhenAccepted", R"({"version":2,"accepted_at":1})", "2.0", false,
                 "",
                 "NORVO_ACCEPT_AGREEMENT=2.0 does not name this program's terms, which are "
                 "version 2 ({full})",
                 false},
        GateCase{"EmptyVariable",
                 {},
                 "  ",
                 false,
                 "",
                 "NORVO_ACCEPT_AGREEMENT must not be empty",
                 false},
        GateCase{
            "NotUtf8", {}, "\xff", false, "", "NORVO_ACCEPT_AGREEMENT is not valid UTF-8", false},
        GateCase{
            "CurrentRecordPasses", R"({"version":2,"accepted_at":1})", {}, false, "", "", false},
        GateCase{"NewerRecordPasses", R"({"version":9,"accepted_at":1})", {}, false, "", "", false},
        GateCase{"OlderRecordAsksAgain",
                 R"({"version":1,"accepted_at":1})",
                 {},
                 true,
                 "yes\n",
                 "",
                 true},
        GateCase{"OlderRecordAndTheVariable", R"({"version":1,"accepted_at":1})", "2", false, "",
                 "", true},
        GateCase{"NoTerminal",
                 {},
                 {},
                 false,
                 "",
                 "the terms of use need to be accepted ({full}): with no terminal, set "
                 "NORVO_ACCEPT_AGREEMENT=2",
                 false},
        GateCase{"Declined", {}, {}, true, "n\n", "the terms of use were not accepted", false},
        GateCase{"BadRecordIsNotRepairedByTheVariable", R"({"version":"2","accepted_at":1})", "2",
                 false, "",
                 "{path} is not an agreement record: invalid type: string \"2\", expected u32 at "
                 "line 1 column 14; remove it, and the terms of use are asked for again",
                 false},
        GateCase{"AnEmptyRecordSaysHowToBeAskedAgain", "", "2", false, "",
                 "{path} is not an agreement record: EOF while parsing a value at line 1 column 0; "
                 "remove it, and the terms of use are asked for again",
                 false}),
    [](auto const& info) { return info.param.name; });

}  // namespace
}  // namespace norvo_machine::agreement
