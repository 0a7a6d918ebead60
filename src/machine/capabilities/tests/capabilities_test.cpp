/*
 * Exercises the capability store on real folders and lock files: noticing edits, announcing and
 * gating tools, approving and revoking them. Approval takes two steps, review() and then
 * approve(), and several tests put an edit, a bad lock file or a second process in the way to see
 * that the lock file stays as it was. The later tests cover the conversions of call failures,
 * outputs and key sources. Many messages are compared word for word, so rewording one means
 * changing its test.
 */
#include "machine/capabilities/capabilities.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>

#include "local-tool/canon.hpp"
#include "machine/config/transaction.hpp"
#include "support/capability_folder.hpp"

namespace norvo_machine::capabilities {
namespace {

using testing::CapabilityFolder;
using testing::test_key;

// Binary mode keeps the bytes exact for whole-file comparisons. A file that cannot be opened reads
// as an empty string.
std::string read(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Stamp, OnlyManifestsAndTheLockCount) {
    CapabilityFolder f;
    auto caps = Capabilities::load(f.config, f.home, test_key());
    // Loading already records the state on disk, so a refresh straight after it finds nothing new.
    EXPECT_FALSE(caps->refresh(false));
    f.dir.write("config/capabilities/notes.txt", "x");
    auto before = stamp(f.config);
    // The lock has its entry even though no lock file has been written yet, and notes.txt adds
    // none.
    EXPECT_EQ(before.size(), 1u);  // the lock alone
    f.declare("a", "one");
    // The new manifest makes the first refresh report a change; the second sees the same stamp and
    // reports none.
    EXPECT_TRUE(caps->refresh(false));
    EXPECT_FALSE(caps->refresh(false));
    // One entry for the lock and one for a.json; the tool's own folder adds nothing.
    EXPECT_EQ(stamp(f.config).size(), 2u);
    f.dir.write("config/capabilities.lock", "{}");
    // The second folder does not exist, which also shows that stamp() copes with a missing one.
    EXPECT_NE(stamp(f.config), stamp(f.config / "nowhere"));
}

// Neither the folder nor the lock file exists here, and loading must still give a usable, empty
// registry.
TEST(Capabilities, MissingFolderAndLockAreEmpty) {
    CapabilityFolder f;
    std::filesystem::remove_all(f.config / "capabilities");
    auto caps = Capabilities::load(f.config, f.home, test_key());
    EXPECT_TRUE(caps->registry()->slots().empty());
    EXPECT_TRUE(caps->registry()->refused().empty());
    EXPECT_TRUE(caps->announce().empty());
}

TEST(Capabilities, AnnouncesEveryStateAndGatesByTheDefinitionHash) {
    CapabilityFolder f;
    f.declare("a", "one");
    auto caps = Capabilities::load(f.config, f.home, test_key());
    auto tools = caps->announce();
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].origin, "capability");
    // A tool that was never approved is still announced, with the same state word as one that was
    // edited after approval.
    EXPECT_EQ(tools[0].capability->state, "changed");
    EXPECT_FALSE(tools[0].capability->output);
    auto hash = tools[0].capability->hash;
    // A SHA-256 digest of 32 bytes written as 64 hex digits.
    EXPECT_EQ(hash.size(), 64u);

    // The hash is the right one, yet the gate refuses: a matching hash does not stand in for the
    // owner's approval.
    auto gate = caps->gate({"one", hash});
    ASSERT_TRUE(gate);
    EXPECT_EQ(gate->code, norvo_tools::ErrorCode::capability_changed);
    EXPECT_EQ(gate->message, "one: not approved yet; the owner approves it again on the machine");
    gate = caps->gate({"two", hash});
    ASSERT_TRUE(gate);
    EXPECT_EQ(gate->code, norvo_tools::ErrorCode::not_found);
    EXPECT_EQ(gate->message, "this machine has no capability two");

    auto review = caps->review("one");
    ASSERT_TRUE(review) << review.error();
    auto changed = caps->approve(*review);
    ASSERT_TRUE(changed) << changed.error();
    // True means that the approval changed something.
    EXPECT_TRUE(*changed);
    EXPECT_EQ(caps->announce()[0].capability->state, "ready");
    // An empty result from gate() means the call is admitted. The hash is the one announced before
    // approval, so approving does not alter it.
    EXPECT_FALSE(caps->gate({"one", hash}));
    // The hash is compared as text, so the same digest in capitals counts as a different one. The
    // tool is approved by now, which leaves the hash as the only ground for refusal.
    std::string upper = hash;
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(c));
    }
    gate = caps->gate({"one", upper});
    ASSERT_TRUE(gate);
    EXPECT_EQ(gate->message,
              "one changed since this caller was granted it; the owner confirms the grant again");
}

TEST(Capabilities, ApprovingAfterAnEditRefusesAndLeavesTheLock) {
    CapabilityFolder f;
    f.declare("a", "one");
    auto caps = Capabilities::load(f.config, f.home, test_key());
    auto review = caps->review("one");
    ASSERT_TRUE(review);
    // Edits the program and not the manifest. The definition hash stays the same, so it is the
    // pinned file's digest that has to reveal the change.
    f.dir.write("config/capabilities/a/run", "edited");
    auto r = caps->approve(*review);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "one changed since it was shown; look at it again");
    // The refusal comes before anything is written, so no lock file appears.
    EXPECT_FALSE(std::filesystem::exists(f.config / "capabilities.lock"));
    EXPECT_EQ(caps->review("nothing").error(), "no capability nothing is declared here");
}

TEST(Capabilities, RevokingWithoutAnApprovalStillRewritesTheLock) {
    CapabilityFolder f;
    f.declare("a", "one");
    auto caps = Capabilities::load(f.config, f.home, test_key());
    auto r = caps->revoke("one");
    ASSERT_TRUE(r) << r.error();
    // False reports that there was no approval to remove; the call itself succeeded and still
    // wrote the lock file.
    EXPECT_FALSE(*r);
    EXPECT_EQ(read(f.config / "capabilities.lock"), R"({"entries":{},"schema_version":1})");
    // Takes a fresh review, so the second revoke has a real entry to remove and returns true.
    ASSERT_TRUE(caps->approve(*caps->review("one")));
    r = caps->revoke("one");
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    // Revoking takes the approval away but not the declaration, so the tool stays announced.
    EXPECT_EQ(caps->announce()[0].capability->state, "changed");
}

TEST(Capabilities, AnUnreadableLockIsNeverRewritten) {
    // One text does not parse at all; the other is valid JSON with schema version 2, while the
    // lock file written by these capabilities carries 1.
    for (std::string const& bad :
         {std::string("not json"), std::string(R"({"schema_version":2,"entries":{}})")}) {
        SCOPED_TRACE(bad);
        CapabilityFolder f;
        f.declare("a", "one");
        f.dir.write("config/capabilities.lock", bad);
        auto caps = Capabilities::load(f.config, f.home, test_key());
        // The service's view approves nothing.
        EXPECT_EQ(caps->announce()[0].capability->state, "changed");
        auto const path = (f.config / "capabilities.lock").string();
        // review() still works with a bad lock file; only the steps that would write the file are
        // refused.
        auto approved = caps->approve(*caps->review("one"));
        ASSERT_FALSE(approved);
        EXPECT_TRUE(approved.error().starts_with(path + ": ")) << approved.error();
        EXPECT_TRUE(approved.error().ends_with(
            "; nothing was changed: mend or remove the file, then try again"));
        auto revoked = caps->revoke("one");
        ASSERT_FALSE(revoked);
        EXPECT_TRUE(revoked.error().starts_with(path + ": "));
        // Compares the whole content, so even a reformatted but equivalent file would fail.
        EXPECT_EQ(read(f.config / "capabilities.lock"), bad);
    }
}

// A child process holds the configuration lock while the parent tries to approve. Two pipes fix
// the order: `ready` tells the parent that the lock is taken, and `release` keeps the child
// waiting until the attempt is over.
TEST(Capabilities, ALockHeldElsewhereStopsTheApproval) {
    CapabilityFolder f;
    f.declare("a", "one");
    auto caps = Capabilities::load(f.config, f.home, test_key());
    auto review = caps->review("one");
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child closes its copy of the write end of `release`; otherwise its read could never see
    // the end of the pipe. It leaves through _exit, so it neither runs the remaining tests nor
    // destroys the folder that the parent still uses.
    if (child == 0) {
        ::close(release[1]);
        // `held` stays in scope while the child blocks on its read, which is what keeps the lock
        // taken.
        auto held = config::acquire_config_lock(f.config);
        char c = held ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    ::close(release[0]);
    char c = 0;
    // Blocks until the child has reported. Without this wait the approval could run before the
    // lock was taken and succeed.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // The result is only stored here. The child is released and reaped before the checks, so a
    // failing check does not leave it behind.
    auto r = caps->approve(*review);
    ::close(release[1]);
    ::waitpid(child, nullptr, 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("configuration transaction is already owned: ")) << r.error();
    EXPECT_FALSE(std::filesystem::exists(f.config / "capabilities.lock"));
}

TEST(Capabilities, StaleForcesTheNextRefreshToRebuild) {
    CapabilityFolder f;
    f.declare("a", "one");
    auto caps = Capabilities::load(f.config, f.home, test_key());
    // Keeping this pointer also keeps the old registry alive, so a new one cannot reuse its
    // address and the pointer comparisons below are reliable.
    auto before = caps->registry();
    EXPECT_FALSE(caps->refresh(false));
    // With an unchanged stamp the refresh keeps the very same registry object.
    EXPECT_EQ(caps->registry(), before);
    caps->mark_stale();
    EXPECT_FALSE(caps->refresh(false));  // rebuilt, but the announcement is the same
    // The return value reports only a changed announcement, so the pointer is what shows that a
    // rebuild took place.
    EXPECT_NE(caps->registry(), before);
}

TEST(Placed, RemovesTheFileAndTheFolder) {
    CapabilityFolder f;
    f.declare("a", "one");
    Placed{f.config / "capabilities/a.json", f.config / "capabilities/a"}.remove();
    EXPECT_FALSE(std::filesystem::exists(f.config / "capabilities/a.json"));
    EXPECT_FALSE(std::filesystem::exists(f.config / "capabilities/a"));
    // Neither the file nor a folder is there; remove() has to accept that without throwing.
    Placed{f.config / "capabilities/none.json"}.remove();
}

TEST(Reserved, BuiltInNamesAreRefused) {
    auto names = reserved_names();
    for (auto const* n : {"bash", "ls", "capability_call", "read_file"}) {
        EXPECT_TRUE(names.contains(n)) << n;
    }
    CapabilityFolder f;
    // The manifest's file name is harmless; it is the tool name inside it that clashes with a
    // built-in.
    f.dir.write("config/capabilities/a.json",
                testing::manifest("a", testing::tool("ls", R"(["/x"])")));
    auto caps = Capabilities::load(f.config, f.home, test_key());
    // The clash does not make loading fail. The manifest is listed among the refused ones with its
    // reason.
    ASSERT_EQ(caps->registry()->refused().size(), 1u);
    EXPECT_EQ(caps->registry()->refused()[0].error.message(), "\"ls\" is a built-in tool's name");
}

}  // namespace
}  // namespace norvo_machine::capabilities

namespace norvo_machine::capabilities {
namespace {

using norvo_local_tool::registry::CallError;
using norvo_local_tool::run::RawOutput;
using norvo_local_tool::run::RunError;

TEST(CallErrors, MapToTheirToolErrorCodes) {
    using norvo_tools::ErrorCode;

    // One failure with the code and message expected for it. Failing to start, a non-zero exit and
    // an end by signal share the code `failed`, so only the message tells them apart.
    struct Row {
        CallError failure;
        ErrorCode code;
        std::string message;
    };

    for (auto const& row : std::vector<Row>{
             {CallError::no_tool("w"), ErrorCode::not_found, "no local tool w on this machine"},
             {CallError::changed("w", {norvo_local_tool::lock::ChangedKind::not_approved}),
              ErrorCode::capability_changed,
              "w: not approved yet; the owner approves it again on the machine"},
             {CallError::busy("w"), ErrorCode::busy,
              "w is already running as many times as it allows"},
             {CallError::run(RunError::input("/x", "value is not a string")), ErrorCode::bad_args,
              "/x: value is not a string"},
             {CallError::run(RunError::start("/bin/w", "gone")), ErrorCode::failed,
              "starting /bin/w: gone"},
             {CallError::run(RunError::io("broken pipe")), ErrorCode::other, "broken pipe"},
             {CallError::run(RunError::timeout(std::chrono::seconds{30})), ErrorCode::timed_out,
              "no answer within 30s"},
             {CallError::run(RunError::exit(3, "boom")), ErrorCode::failed,
              "exited with status 3: boom"},
             {CallError::run(RunError::exit(std::nullopt, "")), ErrorCode::failed,
              "was ended by a signal: "},
             {CallError::run(RunError::too_long(65536)), ErrorCode::too_large,
              "the answer is longer than 65536 bytes"},
         }) {
        // Names the row in a failure report, as all rows share the same checks.
        SCOPED_TRACE(row.message);
        auto e = error(row.failure);
        EXPECT_EQ(e.code, row.code);
        EXPECT_EQ(e.message, row.message);
        EXPECT_FALSE(e.details);
    }
}

TEST(Results, RawOutputBecomesAnObject) {
    // The fields go in as stdout, stderr, exit code, truncated and come out with sorted keys. A
    // missing exit code is written as null, not left out.
    EXPECT_EQ(boost::json::serialize(result(RawOutput{"out", "err", std::nullopt, true})),
              R"({"exit_code":null,"stderr":"err","stdout":"out","truncated":true})");
    EXPECT_EQ(boost::json::serialize(result(RawOutput{"", "", 3, false})),
              R"({"exit_code":3,"stderr":"","stdout":"","truncated":false})");
    // An answer that is already JSON passes through unwrapped.
    EXPECT_EQ(boost::json::serialize(result(boost::json::value{{"k", 1}})), R"({"k":1})");
}

// A key source whose key repeats one byte 32 times, or which fails when no byte is given.
class FixedKeys final : public KeySource {
public:
    explicit FixedKeys(std::optional<std::uint8_t> fill) : fill_(fill) {}

    std::expected<std::array<std::uint8_t, 32>, std::string> capabilities_key() const override {
        if (!fill_) {
            return std::unexpected("the identity holds none");
        }
        std::array<std::uint8_t, 32> k{};
        k.fill(*fill_);
        return k;
    }

private:
    std::optional<std::uint8_t> fill_;
};

TEST(ApprovalsKey, ComesFromTheIdentityOrSaysWhyNot) {
    // The source's own reason is kept and put behind a fixed prefix.
    EXPECT_EQ(approvals_key(FixedKeys(std::nullopt)).error(),
              "no capabilities key: the identity holds none");
    auto a = approvals_key(FixedKeys(0x11));
    ASSERT_TRUE(a);
    // Compares signatures rather than key bytes: the same text signs alike only if the source's
    // key reached the signer unchanged. It relies on test_key() using the same fill byte.
    EXPECT_EQ((*a)->sign("x"), testing::test_key()->sign("x"));
}

}  // namespace
}  // namespace norvo_machine::capabilities
