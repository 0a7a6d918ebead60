/*
 * Saves, loads, damages and interrupts an update journal on disk and checks what is left, then
 * checks the rules and exact error texts of the journal and its nested records. The store tests
 * write through a store in a fresh temporary folder, then compare the loaded value or the raw
 * bytes. Two loops repeat a save with the failure point moved one step further each round, until a
 * save gets through untouched. The validation tests need no disk: they spoil a valid value and
 * read the error. The last test ties both halves together, as beginning a transaction depends on
 * what the stored journal says.
 */
#include "update/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "support/bytes.hpp"
#include "support/faulty_file_system.hpp"
#include "support/journal_fixture.hpp"
#include "update/journal_store.hpp"
#include "update/transaction.hpp"

namespace {

using namespace norvo_update;
using norvo_base::testing::FaultPlan;
using norvo_base::testing::TempDir;
using norvo_update::testing::FaultyFileSystem;
using norvo_update::testing::slurp;

// Besides being the expected output, this text is the raw material for the damaged inputs of
// LoadRefusals, so the spellings replaced there have to occur in the golden file exactly.
std::string golden() {
    return slurp(std::filesystem::path(NORVO_UPDATE_GOLDEN) / "required_only_journal.json");
}

// Tests compare a loaded journal with a fresh call and the saved bytes with a fixed file, so
// nothing in here may vary from call to call.
UpdateJournal minimal() { return UpdateJournal::make("t1", "machine", std::nullopt, "0.1.25"); }

// Fills the optional parts that the rules table changes. Its lambdas dereference the context, the
// previous pointer and the health check without a test, so these have to stay set here.
UpdateJournal full() {
    auto identity = norvo_update::testing::identity_at("/opt/norvo");
    auto j = NORVO_MUST(
        UpdateJournal::with_context(minimal(), norvo_update::testing::context_for(identity)));
    j.old_version = "0.1.24";
    j.live_path = "/opt/norvo/norvo";
    j.backup_path = "/opt/norvo/norvo.old-t1";
    j.backup_preexisting = false;
    // Capital hex digits are valid in a journal digest; the length must be 64.
    j.old_digest = std::string(64, 'B');
    j.previous_active_pointer = ActiveGenerationPointer{"machine", "0.1.24", "g0", std::nullopt};
    // The timeout of 5000 lies inside the accepted 1 to 300000 ms; the "bad check" case moves it
    // just past the upper end.
    j.generation_health_check = GenerationHealthCheck{"bin/norvo", {}, "0.1.25", 5000};
    // The inner quotes make the writer escape and the reader undo it, which the round trip then
    // proves.
    j.failure = "text with \"quotes\"";
    return j;
}

// Fixes the file format byte for byte, so a change in key order, spacing or the writing of nulls
// fails here even when the journal still loads.
TEST(JournalStore, RequiredKeysOnlySaveAsTheGoldenFileAndReadBackEqual) {
    TempDir dir;
    JournalStore store(dir / "update-journal.json");
    ASSERT_TRUE(store.save(minimal()));
    auto text = slurp(store.path());
    EXPECT_EQ(text, golden());
    auto loaded = store.load();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, minimal());
    ASSERT_TRUE(store.save(*loaded));
    EXPECT_EQ(slurp(store.path()), text);
    // One entry means that the two saves left no temporary file beside the journal.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The folders "sub" and "deeper" do not exist beforehand, so the save has to create them.
TEST(JournalStore, AFullJournalRoundTripsAndUnknownKeysAreDropped) {
    TempDir dir;
    JournalStore store(dir / "sub" / "deeper" / "update-journal.json");
    ASSERT_TRUE(store.save(full()));
    EXPECT_EQ(*store.load(), full());

    auto text = slurp(store.path());
    // Position 1 is right after the opening brace, so the unknown key becomes the first member.
    // Its value nests an object in an array, which makes the reader skip a whole structure and not
    // just one token.
    text.insert(1, "\n  \"future\": [1, {\"x\": 2}],");
    // Blank space after the closing brace is accepted, while a second value there is refused in
    // LoadRefusals.
    dir.write("sub/deeper/update-journal.json", text + "\n  ");
    EXPECT_EQ(*store.load(), full());
}

TEST(JournalStore, LoadRefusals) {
    TempDir dir;
    JournalStore store(dir / "j.json");
    // Nothing has been written yet, so a missing file counts as an I/O error and not as an empty
    // journal.
    EXPECT_EQ(store.load().error().kind, UpdateError::Kind::Io);

    // The text in `contains` is searched for as a substring. An empty one is found in any message,
    // so the empty-file case checks the kind alone.
    struct Case {
        std::string text;
        UpdateError::Kind kind;
        std::string contains;
    };

    auto g = golden();
    // Changes the first match in a copy of the golden text. If `from` does not occur, find() gives
    // npos and replace() throws std::out_of_range, so a stale spelling can't pass unnoticed.
    auto replace = [&](std::string from, std::string to) {
        auto s = g;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // The kind tells which stage refused. Text that cannot be decoded, such as an unknown variant
    // or a repeated key, gives Json; a value that decodes but breaks a rule, such as a
    // ten-character digest, gives Journal.
    std::vector<Case> const cases = {
        {"", UpdateError::Kind::Json, ""},
        {g + " {}", UpdateError::Kind::Json, "trailing"},
        {replace("\"schema_version\": 1", "\"schema_version\": 2"), UpdateError::Kind::Journal,
         "journal: unsupported journal schema version 2"},
        {replace("\"discovered\"", "\"launchd\""), UpdateError::Kind::Json, "unknown variant"},
        {replace("\"old_digest\": null", "\"old_digest\": \"0123456789\""),
         UpdateError::Kind::Journal, "old_digest must be a 64-character hexadecimal digest"},
        {replace("\"schema_version\": 1,", "\"schema_version\": 1, \"schema_version\": 1,"),
         UpdateError::Kind::Json, "duplicate field `schema_version`"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        dir.write("j.json", c.text);
        auto r = store.load();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_NE(r.error().message().find(c.contains), std::string::npos) << r.error().message();
    }
}

TEST(JournalStore, SaveRefusesAnInvalidJournalAndTouchesNothing) {
    TempDir dir;
    JournalStore store(dir / "j.json");
    ASSERT_TRUE(store.save(minimal()));
    auto bad = minimal();
    bad.old_digest = "0123456789";
    EXPECT_EQ(store.save(bad).error().message(),
              "journal: old_digest must be a 64-character hexadecimal digest");
    // Starts again from a good journal so that the schema version is the only thing wrong and the
    // digest cannot cause the message.
    bad = minimal();
    bad.schema_version = 2;
    EXPECT_EQ(store.save(bad).error().message(),
              "journal: unsupported journal schema version 2; expected 1");
    // Both refused saves aimed at this file, so it must still hold the bytes of the first one.
    EXPECT_EQ(slurp(store.path()), golden());
    // std::filesystem gives "/" as its own parent_path(), so a mere test for an empty parent would
    // not catch this path.
    EXPECT_EQ(JournalStore("/").save(minimal()).error().message(),
              "journal: journal path must have a parent directory");
    // The byte 0xff never occurs in UTF-8, so this path has no spelling as a JSON string and the
    // save stops while encoding.
    auto odd = minimal();
    odd.live_path = std::filesystem::path("/opt/\xff");
    EXPECT_EQ(store.save(odd).error().message(), "JSON: path contains invalid UTF-8 characters");
}

TEST(JournalStore, TheFileIs0644UnderUmask002) {
    TempDir dir;
    // A file created with 0666 under this mask would come out as 0664, so 0644 shows that the
    // store withholds group write itself. The mask belongs to the whole process and is put back
    // before the first assertion, because a failing ASSERT returns at once and would leave it
    // changed for later tests.
    mode_t old = ::umask(002);
    auto r = JournalStore(dir / "j.json").save(minimal());
    ::umask(old);
    ASSERT_TRUE(r);
    EXPECT_EQ(norvo_base::testing::mode_of(dir / "j.json"), 0644);
}

// Either the previous journal or the new one, whole.
void expect_old_or_new(JournalStore const& store, UpdateJournal const& before,
                       UpdateJournal const& after) {
    // Loading is itself part of the check: a half-written file would not decode.
    auto loaded = store.load();
    // A failure here returns from this helper only; the calling loop goes on with its own checks.
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_TRUE(*loaded == before || *loaded == after);
}

// Round n makes step n of the save fail. If a save took six steps, rounds 0 to 5 would fail and
// round 6 would succeed and end the loop, so added steps are covered without touching the test.
TEST(JournalStore, AFaultAtAnySaveStepLeavesTheOldOrNewJournal) {
    TempDir dir;
    auto before = minimal();
    auto after = full();
    for (int n = 0;; ++n) {
        SCOPED_TRACE(n);
        // Puts the old journal back through the real file system, since an earlier round may have
        // left the new one in place.
        ASSERT_TRUE(JournalStore(dir / "j.json").save(before));
        FaultPlan plan(n);
        FaultyFileSystem fs(plan);
        auto r = JournalStore(dir / "j.json", fs).save(after);
        // A plan that never fired means n is past the last step. The save must then succeed, and
        // this is the loop's only regular way out.
        if (!plan.fired()) {
            ASSERT_TRUE(r);
            break;
        }
        ASSERT_FALSE(r) << plan.failed_step();
        expect_old_or_new(JournalStore(dir / "j.json"), before, after);
        // Only the folder's flush comes after the rename.
        if (r.error().path != dir.path()) {
            // An error that names another path comes from a step no later than the rename, so the
            // new journal cannot be in place yet and the old one is the only right answer.
            EXPECT_EQ(*JournalStore(dir / "j.json").load(), before) << plan.failed_step();
        }
        // The process lives on after a fault, so the failed save has to remove its own temporary
        // file.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    }
}

// Differs from the fault test in that the saving process ends midway, so none of its error
// handling or destructors can tidy up. The parent then examines what a later start would find.
TEST(JournalStore, ACrashAfterAnySaveStepLeavesTheOldOrNewJournal) {
    TempDir dir;
    auto before = minimal();
    auto after = full();
    for (int n = 0;; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(JournalStore(dir / "j.json").save(before));
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child has to end here and never return into the test runner. _exit also skips exit
        // handlers and the flushing of output buffers copied from the parent, which would
        // otherwise print twice.
        if (pid == 0) {
            FaultPlan plan(FaultPlan::Options{.crash_after = n});
            FaultyFileSystem fs(plan);
            (void)JournalStore(dir / "j.json", fs).save(after);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        expect_old_or_new(JournalStore(dir / "j.json"), before, after);
        // Status 0 says only that the planned crash was not reached; the child ignores the result
        // of its save. The parent therefore loads the file to prove that the new journal arrived.
        if (WEXITSTATUS(status) == 0) {
            EXPECT_EQ(*JournalStore(dir / "j.json").load(), after);
            break;
        }
        // Any other status would mean that the child ended for a reason other than the planned
        // crash.
        ASSERT_EQ(WEXITSTATUS(status), FaultPlan::crash_status);
        // What the killed save left goes with the next one.
        ASSERT_TRUE(JournalStore(dir / "j.json").save(before));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    }
}

// The temporary file is new and of a random name: a link at the name the journal's writer
// once used is never written through.
TEST(JournalStore, ASaveNeverWritesThroughALinkBesideTheJournal) {
    TempDir dir;
    // The link dangles, as "victim" does not exist. A write that followed it would create that
    // file, which the last check would see.
    std::filesystem::create_symlink(dir / "victim", dir / ("j.tmp-" + std::to_string(::getpid())));
    ASSERT_TRUE(JournalStore(dir / "j.json").save(minimal()));
    EXPECT_EQ(*JournalStore(dir / "j.json").load(), minimal());
    EXPECT_FALSE(std::filesystem::exists(dir / "victim"));
}

TEST(JournalStore, AnOwnerOnlyStoreRefusesALinkOrASharedFile) {
    TempDir dir;
    ASSERT_TRUE(JournalStore(dir / "j.json").save(minimal()));
    std::filesystem::create_symlink(dir / "j.json", dir / "link.json");
    // The link leads to a valid journal that loads under its own name below, so the refusal can
    // only come from the link.
    JournalStore linked(dir / "link.json", real_file_system(), JournalTrust::owner);
    EXPECT_EQ(linked.load().error().kind, UpdateError::Kind::Io);
    JournalStore owned(dir / "j.json", real_file_system(), JournalTrust::owner);
    EXPECT_TRUE(owned.load());
    // Adds write permission for group and others to a file that has just loaded, so the mode alone
    // turns the result.
    std::filesystem::permissions(dir / "j.json", std::filesystem::perms(0666));
    EXPECT_EQ(owned.load().error().message(),
              "journal: update journal is writable by group or others");
}

TEST(JournalValidate, RulesTable) {
    // `change` is a plain function pointer, so the lambdas in the table cannot capture anything.
    // An empty `error` means that the journal must stay valid.
    struct Case {
        std::string name;
        void (*change)(UpdateJournal&);
        std::string error;
    };

    // Several cases sit just on either side of a rule: "..." passes and ".." fails, "/x/./y"
    // passes and "/x/../y" fails. The digest of 63 letters plus "g" has the right length, so only
    // the character can be at fault.
    std::vector<Case> const cases = {
        {"three dots", [](UpdateJournal& j) { j.transaction_id = "..."; }, ""},
        {"false without backup", [](UpdateJournal& j) { j.backup_preexisting = false; }, ""},
        {"dot in generation path", [](UpdateJournal& j) { j.generation_path = "/x/./y"; }, ""},
        {"upper digest", [](UpdateJournal& j) { j.old_digest = std::string(64, 'F'); }, ""},
        {"two dots", [](UpdateJournal& j) { j.transaction_id = ".."; },
         "unsafe transaction_id path segment: \"..\""},
        {"backslash", [](UpdateJournal& j) { j.component = "a\\b"; },
         "unsafe component path segment: \"a\\\\b\""},
        {"true without backup",
         [](UpdateJournal& j) {
             // The full journal has a backup path, so the flag alone would contradict nothing; the
             // path has to go as well.
             j.backup_preexisting = true;
             j.backup_path.reset();
         },
         "journal: backup_preexisting=true requires a backup_path"},
        {"traversal", [](UpdateJournal& j) { j.generation_path = "/x/../y"; },
         "journal: journal generation_path must be absolute, traversal-free, and control-free"},
        {"relative", [](UpdateJournal& j) { j.active_pointer_path = "x/y"; },
         "journal: journal active_pointer_path must be absolute, traversal-free, and control-free"},
        {"digest with g", [](UpdateJournal& j) { j.new_digest = std::string(63, 'a') + "g"; },
         "journal: new_digest must be a 64-character hexadecimal digest"},
        {"blank key id", [](UpdateJournal& j) { j.context->signing_key_id = "   "; },
         "journal: journal context signing_key_id must not be empty"},
        {"empty generation id", [](UpdateJournal& j) { j.context->generation_id = ""; },
         "unsafe generation_id path segment: \"\""},
        {"bad pointer", [](UpdateJournal& j) { j.previous_active_pointer->version = "1/2"; },
         "unsafe version path segment: \"1/2\""},
        {"bad check", [](UpdateJournal& j) { j.generation_health_check->timeout_ms = 300001; },
         "health check at bin/norvo: generation health timeout must be between 1ms and 300s"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto j = full();
        c.change(j);
        auto r = j.validate();
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(JournalContext, BuildersApplyTheirPathRules) {
    auto identity = norvo_update::testing::identity_at("/opt/norvo");
    auto c = norvo_update::testing::context_for(identity);
    EXPECT_EQ(UpdateJournalContext::with_updater_path(c, "/opt/../bin/helper").error().message(),
              "journal: journal updater path must be absolute, traversal-free, and control-free");
    // The lock path may contain "..", which the updater path may not, so the two cannot share one
    // check.
    EXPECT_TRUE(UpdateJournalContext::with_reconcile_lock_path(c, "/tmp/../x.lock"));
    auto bare = c;
    // The descriptor path belongs to the installation snapshot. The path given next is a good one,
    // so the missing snapshot must be what is refused.
    bare.installation.reset();
    EXPECT_EQ(UpdateJournalContext::with_owner_descriptor_path(bare, "/x.plist").error().message(),
              "journal: journal context has no installation snapshot for owner descriptor");
    EXPECT_EQ(UpdateJournalContext::with_owner_descriptor_path(c, "x.plist").error().message(),
              "journal: journal owner descriptor path must be absolute and control-free");
    auto id = identity;
    // Two fields are emptied and the message names the channel, which fixes the order of the
    // checks.
    id.channel = "";
    id.root = "";
    EXPECT_EQ(id.validate().error().message(), "installation identity: channel must not be empty");
    auto back = c.installation->identity(c);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->owner_id, identity.owner_id);
    EXPECT_EQ(back->architecture, identity.architecture);
}

TEST(GenerationRecords, RulesAndEquality) {
    GenerationHealthCheck check{"bin/app", {}, "1.0.0", 1};
    for (auto exe : {"bin/app", "./bin/app"}) {
        check.executable = exe;
        EXPECT_TRUE(check.validate()) << exe;
    }
    // "bin/../app" would still end up inside the folder, yet it is refused: the rule looks for
    // ".." and does not resolve the path.
    for (auto exe : {"/bin/app", "../app", "bin/../app", ""}) {
        check.executable = exe;
        EXPECT_EQ(check.validate().error().text,
                  "generation health executable must be a relative traversal-free path")
            << exe;
    }
    // The loop above leaves an empty executable behind, which would make the checks below fail for
    // the wrong reason.
    check.executable = "bin/app";
    // Brackets the limit for one argument: 4097 characters are refused and 4096 accepted.
    check.args = {std::string(4097, 'a')};
    EXPECT_FALSE(check.validate());
    check.args = {std::string(4096, 'a')};
    EXPECT_TRUE(check.validate());
    check.expected_version = std::string(257, '1');
    EXPECT_FALSE(check.validate());
    // Executables compare as paths, so a doubled slash makes no difference, while the order of the
    // arguments does.
    EXPECT_EQ((GenerationHealthCheck{"bin//app", {"a", "b"}, "1", 5}),
              (GenerationHealthCheck{"bin/app", {"a", "b"}, "1", 5}));
    EXPECT_NE((GenerationHealthCheck{"bin/app", {"b", "a"}, "1", 5}),
              (GenerationHealthCheck{"bin/app", {"a", "b"}, "1", 5}));
    // A missing "args" reads as an empty list and is written back as [], so decoding and encoding
    // again need not give the same text.
    auto no_args = norvo_json::decode<GenerationHealthCheck>(
        R"({"executable":"x","expected_version":"1","timeout_ms":5})");
    ASSERT_TRUE(no_args);
    EXPECT_EQ(norvo_json::encode(*no_args),
              R"({"executable":"x","args":[],"expected_version":"1","timeout_ms":5})");

    ActiveGenerationPointer p{"app", "1.0.0", "g1", std::nullopt};
    EXPECT_EQ(
        pointer_file_text(p),
        "{\"component\":\"app\",\"version\":\"1.0.0\",\"generation_id\":\"g1\",\"digest\":null}\n");
    // The caller names the component it expects, so a well-formed pointer for another component is
    // refused.
    EXPECT_TRUE(read_pointer_file(pointer_file_text(p), "app"));
    EXPECT_FALSE(read_pointer_file(pointer_file_text(p), "machine"));
    p.digest = std::string(63, 'a');
    EXPECT_EQ(p.validate().error().message(),
              "verification: active generation digest must be a 64-character hexadecimal digest");
}

// The stored journal may be the sole record of an update cut short, so begin() replaces it only
// when its state shows that nothing is pending.
TEST(TransactionBegin, KeepsAJournalThatMayRecordAnUnfinishedUpdate) {
    TempDir dir;
    auto path = dir / "j.json";
    auto unfinished = minimal();
    unfinished.state = TransactionState::activation_complete;
    ASSERT_TRUE(JournalStore(path).save(unfinished));
    auto r = UpdateTransaction::begin(JournalStore(path),
                                      UpdateJournal::make("t2", "machine", {}, "0.2.0"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "journal: " + path.string() +
                  " may record an unfinished update, so it is not replaced: ActivationComplete");
    EXPECT_EQ(*JournalStore(path).load(), unfinished);

    // A journal that cannot be read counts as possibly unfinished, and its bytes stay as they
    // were.
    dir.write("j.json", "not json");
    auto broken = UpdateTransaction::begin(JournalStore(path), minimal());
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message().find("may record an unfinished update"), std::string::npos);
    EXPECT_EQ(slurp(path), "not json");

    // A committed journal has nothing left to recover, so the new transaction may take its place.
    auto done = minimal();
    done.state = TransactionState::committed;
    ASSERT_TRUE(JournalStore(path).save(done));
    EXPECT_TRUE(UpdateTransaction::begin(JournalStore(path),
                                         UpdateJournal::make("t2", "machine", {}, "0.2.0")));
}

}  // namespace
