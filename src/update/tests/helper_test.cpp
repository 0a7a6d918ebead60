/*
 * Covers the helper documents and the rules around them: publishing requests, reading results,
 * parsing, validation, path checks, the updater file and the link to an update journal. journal()
 * and request() build a pair that agrees, and the table tests break one point at a time and
 * compare the error text. Other tests work on real files in a temporary folder, since modes,
 * owners and links decide the outcome there. The last test runs the whole path from a transaction
 * to the published request file. Several expectations also depend on the process umask, which a
 * small guard sets and restores.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "support/bytes.hpp"
#include "support/journal_fixture.hpp"
#include "update/helper_paths.hpp"
#include "update/helper_request_store.hpp"
#include "update/journal_store.hpp"
#include "update/transaction.hpp"

namespace {

using namespace norvo_update;
using namespace norvo_update::helper;
using norvo_base::testing::TempDir;
using norvo_update::testing::slurp;

// Used only to build paths for comparison. Tests that need files on disk work under a TempDir
// instead.
std::filesystem::path const root = "/opt/norvo";

// Must stay in step with request(): the ids, live path and backup path of the two have to agree,
// or the matching case of the journal table fails.
UpdateJournal journal() {
    auto j = NORVO_MUST(UpdateJournal::with_context(
        UpdateJournal::make("t1", "machine", "0.1.24", "0.1.25"),
        norvo_update::testing::context_for(norvo_update::testing::identity_at(root))));
    j.live_path = root / "norvo";
    j.backup_path = root / "norvo.old-t1";
    return j;
}

HelperRequest request() {
    HelperRequest r;
    r.request_id = "r1";
    r.transaction_id = "t1";
    r.component = "machine";
    r.journal_path = "/cfg/update-journal.json";
    r.expected_program = root / "norvo";
    r.backup_path = root / "norvo.old-t1";
    r.reconcile_lock_path = "/tmp/daemon.reconcile.lock";
    r.controller_pid = 42;
    r.created_at_unix = 1000;
    return r;
}

// The umask belongs to the whole process, so the old value is put back when the scope ends and a
// failed ASSERT cannot leak it into later tests. Tests using it must not run in parallel threads.
struct Umask {
    mode_t old;

    explicit Umask(mode_t m) : old(::umask(m)) {}

    ~Umask() { ::umask(old); }
};

TEST(HelperRequestStore, PublishesOnceAndNeverReplaces) {
    TempDir dir;
    // With 022 a newly made folder is not writable by group, as publish() requires. The same mask
    // would leave an ordinary new file at 0644, so the 0600 below must come from the store.
    Umask mask(022);
    HelperRequestStore store(dir / "requests" / "r.json");
    ASSERT_TRUE(store.publish(request()));
    auto first = slurp(store.path());
    EXPECT_EQ(norvo_base::testing::mode_of(store.path()), 0600);
    EXPECT_EQ(*parse_document<HelperRequest>(first), request());
    auto again = store.publish(request());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "helper request: helper request publication path is already occupied: " +
                  store.path().string());
    EXPECT_EQ(slurp(store.path()), first);
    // A default-constructed iterator marks the end, so this counts directory entries. One entry
    // means that neither the first nor the refused publication left a temporary behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "requests"), {}), 1);

    // A leftover result stops publication; a leftover launch record does not.
    HelperRequestStore other(dir / "requests" / "s.json");
    auto second = request();
    second.request_id = "r2";
    dir.write("requests/.r2.launch.json", "{}");
    // The publish() in the streamed part is evaluated only when the assertion fails, so a passing
    // run publishes once.
    ASSERT_TRUE(other.publish(second)) << other.publish(second).error().message();
    HelperRequestStore third(dir / "requests" / "u.json");
    auto r3 = request();
    r3.request_id = "r3";
    dir.write("requests/.r3.result.json", "{}");
    // The request name u.json is free, and the message names the result file instead. A new
    // request must not start out beside a result that already carries its id.
    EXPECT_EQ(third.publish(r3).error().message(),
              "helper request: helper request publication path is already occupied: " +
                  (dir / "requests" / ".r3.result.json").string());
}

TEST(HelperRequestStore, RefusesUnsafeIdsPathsAndFolders) {
    TempDir dir;
    // The id becomes part of file names, so separators of either kind, the two dot names, an empty
    // id and control characters are all refused.
    for (auto id : {".", "..", "", "a/b", "a\\b", "a\tb"}) {
        auto r = request();
        r.request_id = id;
        EXPECT_EQ(HelperRequestStore(dir / "r.json").publish(r).error().message(),
                  "helper request: request_id contains an unsafe segment")
            << id;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "r.json"));
    // std::filesystem gives "/" as the parent path of "/", not an empty path, so a test for
    // emptiness alone would let this through.
    EXPECT_EQ(HelperRequestStore("/").publish(request()).error().message(),
              "helper request: helper request path must have a parent directory");
    EXPECT_EQ(HelperRequestStore("/").result_path("r1").error().message(),
              "helper request: helper request path has no parent");
    // Mask 002 leaves the group write bit on the folder that publish() makes, so the call refuses
    // a folder it has just created itself.
    Umask mask(002);
    EXPECT_EQ(HelperRequestStore(dir / "shared" / "r.json").publish(request()).error().message(),
              "helper request: helper request directory is writable by group or others");
}

TEST(HelperRequestStore, ReadsAValidatedResultThroughItsDescriptor) {
    TempDir dir;
    HelperRequestStore store(dir / "r.json");
    // error is not set, and completed_at_unix is a small fixed number so the value read back can
    // be compared as a whole.
    HelperResult result{.request_id = "r1",
                        .transaction_id = "t1",
                        .outcome = HelperOutcome::succeeded,
                        .final_state = TransactionState::committed,
                        .completed_at_unix = 7};
    auto text = NORVO_MUST(serialise(result));
    auto path = *store.result_path("r1");
    ASSERT_TRUE(store.publish_helper_file(path, text));
    EXPECT_EQ(*store.read_result("r1"), result);
    // The text is the same as before and still refused: the occupied name decides, not the
    // content.
    EXPECT_EQ(store.publish_helper_file(path, text).error().message(),
              "helper request: helper result path is already occupied: " + path.string());

    // 0664 is refused and 0644 accepted. Others may read a result, but nobody besides the owner
    // may be able to change it.
    std::filesystem::permissions(path, std::filesystem::perms(0664));
    EXPECT_EQ(store.read_result("r1").error().message(),
              "helper request: helper result file is writable by group or others");
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    EXPECT_TRUE(store.read_result("r1"));

    // The valid file is moved and a link to it put in its place. Reading must fail although the
    // content behind the link would pass, and a missing file gives the same kind of error.
    std::filesystem::rename(path, dir / "elsewhere.json");
    std::filesystem::create_symlink(dir / "elsewhere.json", path);
    EXPECT_EQ(store.read_result("r1").error().kind, UpdateError::Kind::Io);
    std::filesystem::remove(path);
    EXPECT_EQ(store.read_result("r1").error().kind, UpdateError::Kind::Io);
}

TEST(HelperDocuments, ReadStrictlyAsObjectOrArray) {
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };

    // Fields shared by the object cases. final_state and error may be left out of an object, while
    // completed_at_unix may not.
    std::string const head =
        R"("schema_version":1,"protocol":"norvo-update-helper/1","request_id":"r1","transaction_id":"t1","outcome":"failed")";
    // In array form the values go by position, so null is final_state, "x" is error and 5 is
    // completed_at_unix. That makes eight values, and a ninth is refused. Objects are strict too:
    // an unknown key is an error and is not skipped.
    std::vector<Case> const cases = {
        {"{" + head + R"(,"completed_at_unix":5})", ""},
        {R"([1,"norvo-update-helper/1","r1","t1","failed",null,"x",5])", ""},
        {"{" + head + R"(,"completed_at_unix":5,"extra":1})", "unknown field `extra`"},
        {"{" + head + R"(,"completed_at_unix":5,"final_state":"done"})", "unknown variant `done`"},
        {"{" + head + "}", "missing field `completed_at_unix`"},
        {R"([1,"norvo-update-helper/1","r1","t1","failed",null,"x",5,6])", "invalid length 9"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_document<HelperResult>(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            // Parsing checks only the form of the text. The rules on values are a second step that
            // a caller of parse_document() has to take.
            EXPECT_TRUE(r->validate());
        } else {
            ASSERT_FALSE(r);
            // Only a part is searched for, because the message may hold more than the reason
            // itself.
            EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
        }
    }
}

TEST(HelperDocuments, ValidationTexts) {
    HelperResult result{.request_id = "r1", .transaction_id = "t1", .completed_at_unix = 1};
    // Exactly at the limit and valid. The loop then tries one byte more, and a short text with a
    // line feed.
    result.error = std::string(8192, 'e');
    EXPECT_TRUE(result.validate());
    for (auto bad : {std::string(8193, 'e'), std::string("line\nfeed")}) {
        result.error = bad;
        EXPECT_EQ(result.validate().error().message(),
                  "helper request: helper result error must be printable and at most 8192 bytes");
    }
    HelperLaunchRecord launch{.request_id = "r1",
                              .transaction_id = "t1",
                              .owner_kind = OwnerKind::portable,
                              .owner_id = "job",
                              .stdout_path = "/tmp/o",
                              .stderr_path = "/tmp/e",
                              .launched_at_unix = 1};
    EXPECT_EQ(launch.validate().error().message(),
              "helper request: helper launch record has an unsupported native owner kind");
    // Changing the kind alone makes the record valid, which proves that it was the only fault.
    launch.owner_kind = OwnerKind::task_scheduler;
    EXPECT_TRUE(launch.validate());
    launch.stderr_path = "/tmp/../e";
    EXPECT_EQ(launch.validate().error().message(),
              "helper request: helper launch stderr_path must be absolute and safe");
    // The request ids agree and the transaction ids do not, so the comparison has to go past the
    // first id to fail.
    HelperClaim claim{
        .request_id = "r1", .transaction_id = "t2", .claimer_pid = 1, .claimed_at_unix = 1};
    EXPECT_EQ(claim.validate_against_request(request()).error().message(),
              "helper request: claim transaction_id does not match the claimed request");
    auto r = request();
    r.controller_pid = 0;
    EXPECT_EQ(r.validate().error().message(),
              "helper request: controller_pid must be greater than zero");
    // Starts again from a valid request. With controller_pid still 0, the earlier message could
    // hide the one expected here.
    r = request();
    r.backup_path = "relative";
    EXPECT_EQ(r.validate().error().message(),
              "helper request: backup_path must be an absolute path");
}

TEST(HelperRequestValidateAgainstJournal, Table) {
    struct Case {
        std::string name;
        // A plain function pointer accepts only lambdas without captures, so a case can reach its
        // data only through statics or its arguments.
        void (*change)(HelperRequest&, UpdateJournal&);
        std::string error;  // empty: valid
    };

    GenerationHelperActivation generation{
        .generation_path = "/opt/norvo/updates/generations/machine/0.1.25-t1",
        .active_pointer_path = "/opt/norvo/updates/current/machine.json",
        .pointer = {"machine", "0.1.25", "t1", std::nullopt}};
    // Static because the capture-free lambdas below could not use an ordinary local. It is
    // assigned separately so that each run of the test sets it again.
    static GenerationHelperActivation g;
    g = generation;
    // Cases that expect a late error first satisfy the earlier checks. Adding a case means
    // changing both sides wherever an earlier comparison would otherwise fail first.
    std::vector<Case> const cases = {
        {"matching", [](HelperRequest&, UpdateJournal&) {}, ""},
        {"transaction", [](HelperRequest& r, UpdateJournal&) { r.transaction_id = "t9"; },
         "request transaction_id does not match the journal"},
        {"no lock",
         [](HelperRequest&, UpdateJournal& j) { j.context->reconcile_lock_path.reset(); },
         "journal has no canonical reconcile lock path for helper validation"},
        {"no context", [](HelperRequest&, UpdateJournal& j) { j.context.reset(); },
         "journal has no canonical reconcile lock path for helper validation"},
        {"lock compared as path",
         [](HelperRequest& r, UpdateJournal&) {
             // Paths are compared element by element, so the doubled slash makes no difference. A
             // comparison of the strings would refuse this request.
             r.reconcile_lock_path = "/tmp//daemon.reconcile.lock";
         },
         ""},
        {"program",
         [](HelperRequest& r, UpdateJournal&) { r.expected_program = "/opt/norvo/other"; },
         "request expected_program does not match the journal live path"},
        {"outside root",
         [](HelperRequest& r, UpdateJournal& j) {
             // Both sides get the same outside path. If only the request changed, the mismatch
             // with the live path would be reported and the root check not reached.
             r.expected_program = "/usr/bin/norvo";
             j.live_path = "/usr/bin/norvo";
         },
         "expected_program is outside the journal installation root"},
        {"single-file against generation",
         [](HelperRequest&, UpdateJournal& j) { j.generation_path = g.generation_path; },
         "single-file request cannot target a generation journal"},
        {"generation without journal generation",
         [](HelperRequest& r, UpdateJournal&) { r.generation = g; },
         "generation request requires a journal generation_path"},
        {"generation matching",
         [](HelperRequest& r, UpdateJournal& j) {
             // A generation request needs the journal to carry the same generation path and
             // pointer path. Together with the two cases above, this shows that neither side may
             // have a generation alone.
             r.generation = g;
             j.generation_path = g.generation_path;
             j.active_pointer_path = g.active_pointer_path;
         },
         ""},
        {"generation previous pointer",
         [](HelperRequest& r, UpdateJournal& j) {
             r.generation = g;
             j.generation_path = g.generation_path;
             j.active_pointer_path = g.active_pointer_path;
             // The journal now knows an earlier pointer while g sets none, so the request would
             // lose the state to go back to.
             j.previous_active_pointer =
                 ActiveGenerationPointer{"machine", "0.1.24", "t0", std::nullopt};
         },
         "request previous generation pointer does not match the journal"},
        {"generation pointer version",
         [](HelperRequest& r, UpdateJournal& j) {
             r.generation = g;
             // The journal was made for 0.1.25, so a pointer to 0.1.26 must not pass even though
             // both paths still match.
             r.generation->pointer.version = "0.1.26";
             j.generation_path = g.generation_path;
             j.active_pointer_path = g.active_pointer_path;
         },
         "request generation pointer does not match the journal component/version"},
        {"no snapshot", [](HelperRequest&, UpdateJournal& j) { j.context->installation.reset(); },
         "journal has no installation snapshot for helper validation"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Both objects are rebuilt per case, since the change functions alter them in place.
        auto r = request();
        auto j = journal();
        c.change(r, j);
        auto v = r.validate_against_journal(j);
        if (c.error.empty()) {
            EXPECT_TRUE(v) << v.error().message();
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().message(), "helper request: " + c.error);
        }
    }
}

TEST(HelperPaths, RulesTable) {
    // Only the names "." and ".." are special. Three dots, a leading dot or a space make an
    // ordinary file name.
    EXPECT_TRUE(helper::validate_segment("request_id", "..."));
    EXPECT_TRUE(helper::validate_segment("request_id", ".hidden name"));
    // These two bytes are U+0085 in UTF-8, a control character outside ASCII. A check of single
    // bytes below 0x20 would miss it.
    EXPECT_EQ(helper::validate_segment("request_id", "a\xc2\x85").error().message(),
              "helper request: request_id contains an unsafe segment");
    // A "." component and a doubled slash do not lead out of a folder, so they are allowed. Only
    // ".." is refused.
    EXPECT_TRUE(validate_store_path("/tmp/./requests//r.json"));
    EXPECT_EQ(validate_store_path("tmp/r.json").error().message(),
              "helper request: helper request store path must be absolute");
    EXPECT_EQ(validate_store_path("/tmp/../r.json").error().message(),
              "helper request: helper request store must not contain parent-directory components");
    // This check looks for ".." and nothing else, so a relative path passes. Callers that need an
    // absolute path must test for that themselves.
    EXPECT_TRUE(reject_parent_components("x", "relative/path"));
    TempDir dir;
    // A file that cannot be examined is an error, not a pass, so a missing path does not count as
    // free of write bits.
    EXPECT_EQ(reject_group_or_other_writable("f", dir / "missing").error().kind,
              UpdateError::Kind::Io);
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0775));
    EXPECT_FALSE(reject_group_or_other_writable("f", dir.path()));
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    EXPECT_TRUE(reject_group_or_other_writable("f", dir.path()));
}

TEST(HelperLocator, ChecksTheUpdaterFile) {
    TempDir dir;
    auto live = dir / "norvo";
    // live has not been created, so this judges the paths alone. The updater must not be the file
    // it replaces.
    EXPECT_EQ(HelperLocator::validate_path(live, live).error().message(),
              "helper request: updater helper must be outside the replaced live target");
    EXPECT_EQ(HelperLocator::validate_path("/usr/local/../bin/u", live).error().message(),
              "helper request: helper request store must not contain parent-directory components");
    EXPECT_TRUE(HelperLocator::validate_path("/opt/x/norvo-updater", "/opt/x/norvo"));
    auto identity = norvo_update::testing::identity_at(dir / "root");
    // The live path is outside the identity's root, and that is reported although the updater dir
    // / "u" does not exist either.
    EXPECT_EQ(HelperLocator::resolve(identity, "/elsewhere/norvo", dir / "u").error().message(),
              "helper request: live target path is outside the installation root");

    struct Case {
        unsigned mode;
        std::string error;
    };

    for (auto const& c : std::vector<Case>{{0700, ""},
                                           {0755, ""},
                                           {0775, "updater helper is writable by group or others"},
                                           {0644, "updater helper is not executable"}}) {
        SCOPED_TRACE(c.mode);
        // The same name is written again with another mode each time. 0775 is executable and still
        // refused for its group write bit, while 0644 lacks an execute bit.
        auto updater = dir.write("norvo-updater", "#!/bin/sh\n", std::filesystem::perms(c.mode));
        auto r = HelperLocator::validate(updater, live);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            EXPECT_EQ(r.error().message(), "helper request: " + c.error);
        }
    }
    // After the loop the target is left at 0644 and would fail as not executable. The expected
    // text speaks of the file type instead, so the link is examined itself and not followed.
    std::filesystem::create_symlink(dir / "norvo-updater", dir / "link");
    EXPECT_EQ(HelperLocator::validate(dir / "link", live).error().message(),
              "helper request: updater helper is not a regular file: " + (dir / "link").string());
}

TEST(HelperAsRoot, AFileOrFolderAnotherUserOwnsIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files away";
    }
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    HelperRequestStore store(dir / "r.json");
    auto path = *store.result_path("r1");
    HelperResult result{.request_id = "r1", .transaction_id = "t1", .completed_at_unix = 7};
    ASSERT_TRUE(store.publish_helper_file(path, NORVO_MUST(serialise(result))));
    ASSERT_TRUE(store.read_result("r1"));
    // The file passed just before, so the change of owner alone causes the refusal.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(
        store.read_result("r1").error().message(),
        "helper request: helper result file can be changed by another user: " + path.string());
    // The file returns to root before the folder is given away, so the second message can blame
    // only the folder. A folder's owner can swap the files in it, whoever owns those files.
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    EXPECT_EQ(store.read_result("r1").error().message(),
              "helper request: helper result file can be changed by another user: " +
                  std::filesystem::canonical(dir.path()).string());
    // The updater itself belongs to root and has a good mode, but its folder still belongs to the
    // other user, which is enough to refuse it.
    auto updater = dir.write("u", "#!/bin/sh\n", std::filesystem::perms(0755));
    EXPECT_FALSE(HelperLocator::validate(updater, "/opt/x/norvo"));
}

TEST(UpdateTransaction, PublishesAHelperRequestThatMatchesItsJournal) {
    TempDir dir;
    // Hides the fixed root of the same name above, so this test works on paths inside its own
    // temporary folder.
    auto root = dir / "root";
    auto identity = norvo_update::testing::identity_at(root);
    auto j = NORVO_MUST(
        UpdateJournal::with_context(UpdateJournal::make("t1", "machine", "0.1.24", "0.1.25"),
                                    norvo_update::testing::context_for(identity)));
    auto t = NORVO_MUST(UpdateTransaction::begin(JournalStore(dir / "j.json"), j));
    // Unlike journal(), this test sets no live or backup path on j. The activation names both, and
    // the published request must still match the journal.
    SingleFileActivation activation(root / "norvo", root / "norvo.old-t1", "t1");
    Umask mask(022);
    HelperRequestStore store(dir / "req" / "r.json");
    auto r = t.publish_helper_request(store, "r1", activation, "/tmp/daemon.reconcile.lock");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->controller_pid, static_cast<std::uint32_t>(::getpid()));
    // The file on disk and the returned request must be equal, so a caller can go on with the
    // return value without reading the file again.
    EXPECT_EQ(*parse_document<HelperRequest>(slurp(store.path())), *r);
    // A new file name and a new id rule out an occupied path, which leaves the differing lock path
    // as the reason for refusal.
    EXPECT_EQ(t.publish_helper_request(HelperRequestStore(dir / "req" / "s.json"), "r2", activation,
                                       "/tmp/other.lock")
                  .error()
                  .message(),
              "helper request: request reconcile_lock_path does not match the journal");
}

}  // namespace
