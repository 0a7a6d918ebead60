/*
 * Exercises generation layout, activation, rollback, health checks, helper documents and the
 * journalled activation boundary on real files in temporary folders. Generations sets up an
 * installation with one staged generation, and GenerationUpdate adds a transaction whose journal
 * has reached `staged`. Failures come from file systems passed to the code under test: a FaultPlan
 * with a step number fails that step, and one without a number just records the steps. Several
 * tests therefore run a scene once to learn its steps, then fail a chosen one in a fresh scene.
 * Expected messages are spelled out, so rewording an error means changing it here too.
 */
#include <csignal>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "support/bytes.hpp"
#include "support/faulty_file_system.hpp"
#include "support/journal_fixture.hpp"
#include "update/generation_activation.hpp"
#include "update/generation_layout.hpp"
#include "update/helper_documents.hpp"
#include "update/temporary_file.hpp"
#include "update/transaction.hpp"

namespace {

using namespace norvo_update;
namespace fs = std::filesystem;
using norvo_base::testing::FaultPlan;
using norvo_base::testing::names_in;
using norvo_base::testing::TempDir;
using norvo_update::testing::FaultyFileSystem;
using norvo_update::testing::slurp;
using S = TransactionState;

// The component is fixed to "machine", which is also that of the fixture's installation; a test
// that needs another one fills the struct itself.
ActiveGenerationPointer pointer(std::string version, std::string id,
                                std::optional<std::string> digest = std::nullopt) {
    return ActiveGenerationPointer{"machine", std::move(version), std::move(id), std::move(digest)};
}

// Pins the folder shapes that later tests write out by hand: version and id are joined by a dash,
// as in "1.4.0-g7", and each component has one pointer file.
TEST(GenerationLayout, DerivesEveryPathFromTheRoot) {
    GenerationLayout layout("/r");
    EXPECT_EQ(*layout.generation_path("machine", "1.4.0", "g7"),
              "/r/updates/generations/machine/1.4.0-g7");
    EXPECT_EQ(*layout.generations_root("machine"), "/r/updates/generations/machine");
    EXPECT_EQ(*layout.active_pointer_path("machine"), "/r/updates/current/machine.json");
    EXPECT_EQ(*layout.backup_path("machine", "1.4.0", "t1"), "/r/updates/backups/machine/1.4.0-t1");
    // Resolving a pointer must lead to the same folder as generation_path with the same three
    // parts, or activation would publish one folder and name another.
    EXPECT_EQ(*layout.resolve_pointer(pointer("1.4.0", "g7")),
              "/r/updates/generations/machine/1.4.0-g7");
}

TEST(GenerationLayout, RefusesUnsafeSegmentsWithTheirLabels) {
    GenerationLayout layout("/r");
    // Covers both dot names, the empty name, either kind of slash and a control character. The bad
    // text is put in one position at a time with valid neighbours, so the label in the error shows
    // which argument was refused.
    for (std::string bad : {".", "..", "", "a/b", "a\\b", "a\tb"}) {
        SCOPED_TRACE(bad);
        auto c = layout.generation_path(bad, "1", "g");
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().kind, UpdateError::Kind::PathSegment);
        EXPECT_EQ(c.error().name, "component");
        EXPECT_EQ(layout.active_pointer_path(bad).error().name, "component");
        EXPECT_EQ(layout.generation_path("machine", bad, "g").error().name, "version");
        EXPECT_EQ(layout.generation_path("machine", "1", bad).error().name, "generation_id");
        // The last argument of backup_path is a transaction id, yet its failure carries the label
        // "generation_id".
        EXPECT_EQ(layout.backup_path("machine", "1", bad).error().name, "generation_id");
    }
    EXPECT_EQ(layout.active_pointer_path("..").error().message(),
              "unsafe component path segment: \"..\"");
}

// Accepted are an unknown field, a missing or null digest, white space around the object, and the
// array form with or without its digest. Refused are a repeated field, a missing one, text after
// the object, and values that break the pointer's own rules.
TEST(GenerationLayout, ReadsPointerFilesLeniently) {
    struct Case {
        std::string text;
        std::optional<ActiveGenerationPointer> want;  // nullopt: fails
        std::string error_part{};
    };

    // Capital letters show that a digest need not be lower case to be accepted.
    std::string const d64(64, 'A');
    std::vector<Case> const cases = {
        {R"({"component":"machine","version":"1.4.0","generation_id":"g7"})",
         pointer("1.4.0", "g7")},
        {R"(  {"component":"machine","version":"1.4.0","generation_id":"g7","digest":null,"x":1}
)",
         pointer("1.4.0", "g7")},
        {R"(["machine","1.4.0","g7",")" + d64 + R"("])", pointer("1.4.0", "g7", d64)},
        {R"(["machine","1.4.0","g7"])", pointer("1.4.0", "g7")},
        {R"({"component":"machine","version":"1","generation_id":"g","digest":null,"digest":null})",
         std::nullopt, "JSON: duplicate field `digest`"},
        {R"({"component":"machine","version":"1"})", std::nullopt,
         "JSON: missing field `generation_id`"},
        {R"({"component":"machine","version":"1","generation_id":"g"} x)", std::nullopt, "JSON: "},
        {R"({"component":"app","version":"1","generation_id":"g"})", std::nullopt,
         "activation: active pointer component `app` does not match requested `machine`"},
        {R"({"component":"machine","version":"1","generation_id":"g","digest":")" +
             std::string(63, 'a') + R"("})",
         std::nullopt,
         "verification: active generation digest must be a 64-character hexadecimal digest"},
        {R"({"component":"machine","version":"..","generation_id":"g"})", std::nullopt,
         "unsafe version path segment"},
    };
    TempDir dir;
    GenerationLayout layout(dir.path());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // The same file is overwritten for each case, so the cases can share one folder and one
        // layout.
        dir.write("updates/current/machine.json", c.text);
        auto r = layout.read_active_pointer("machine");
        if (c.want) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, *c.want);
        } else {
            ASSERT_FALSE(r);
            // rfind with position 0 can match only at the start, so this tests for a prefix. The
            // case that expects just "JSON: " leaves the rest of the parser's wording open.
            EXPECT_EQ(r.error().message().rfind(c.error_part, 0), 0u) << r.error().message();
        }
    }
}

// Having no pointer is normal before the first activation, so one reader returns an empty optional
// for it while the other reports a not-found error. Other failures must stay errors in both.
TEST(GenerationLayout, TellsAMissingPointerFromAnUnreadableOne) {
    TempDir dir;
    GenerationLayout layout(dir.path());
    auto none = layout.read_active_pointer_if_present("machine");
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(*none, std::nullopt);
    EXPECT_TRUE(is_not_found(layout.read_active_pointer("machine").error()));
    // A folder at the pointer's path exists but cannot be read as a file. Taking it for "no
    // pointer" would let an activation go on as if it were the first.
    fs::create_directories(dir / "updates/current/machine.json");
    auto folder = layout.read_active_pointer_if_present("machine");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, UpdateError::Kind::Io);
}

TEST(GenerationLayout, WritesTheCompactFormIntoNewFolders) {
    TempDir dir;
    // Neither "deep" nor "root" exists yet, so the write has to create the whole chain of folders.
    GenerationLayout layout(dir / "deep" / "root");
    ASSERT_TRUE(layout.write_active_pointer(pointer("1.4.0", "g7")));
    // The absent digest is written out as null, and the text ends in a single newline; the
    // comparison is byte for byte.
    EXPECT_EQ(slurp(dir / "deep/root/updates/current/machine.json"),
              "{\"component\":\"machine\",\"version\":\"1.4.0\",\"generation_id\":\"g7\","
              "\"digest\":null}\n");
    ASSERT_TRUE(layout.write_active_pointer(pointer("1.5.0", "g8", std::string(64, 'b'))));
    EXPECT_EQ(*layout.read_active_pointer("machine"), pointer("1.5.0", "g8", std::string(64, 'b')));
    // The second write replaced the file, and no temporary is left beside it.
    EXPECT_EQ(names_in(dir / "deep/root/updates/current"),
              std::vector<std::string>{"machine.json"});

    // One digit short of a digest: refused as a verification failure, with the pointer from the
    // previous write still in place.
    auto bad = layout.write_active_pointer(pointer("1.6.0", "g9", std::string(63, 'b')));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, UpdateError::Kind::Verification);
    EXPECT_EQ(layout.read_active_pointer("machine")->version, "1.5.0");
}

TEST(GenerationLayout, ALeftoverTemporaryOfAKilledWriterGoesWithTheNextWrite) {
    TempDir dir;
    GenerationLayout layout(dir.path());
    // The first name has the full temporary form, 16 hexadecimal digits and ".tmp", and must go.
    // The second shares just the prefix ".machine.json." and must survive, so clearing by prefix
    // alone would fail this test.
    dir.write("updates/current/.machine.json.0123456789abcdef.tmp", "half");
    dir.write("updates/current/.machine.json.notes", "not ours");
    ASSERT_TRUE(layout.write_active_pointer(pointer("1.4.0", "g7")));
    EXPECT_EQ(layout.read_active_pointer("machine")->generation_id, "g7");
    EXPECT_EQ(names_in(dir / "updates/current"),
              (std::vector<std::string>{".machine.json.notes", "machine.json"}));
}

TEST(GenerationLayout, AFailedWriteKeepsTheOldPointerAndLeavesNoTemporary) {
    // Steps: mkdir_all, create_new, write_all, full_fsync, rename, open_folder, full_fsync.
    for (int step = 0; step < 7; ++step) {
        SCOPED_TRACE(step);
        TempDir dir;
        // The old pointer is written through the real file system, so the plan counts the steps of
        // the second write alone.
        ASSERT_TRUE(GenerationLayout(dir.path()).write_active_pointer(pointer("1.0.0", "old")));
        FaultPlan plan(step);
        FaultyFileSystem faulty(plan);
        GenerationLayout layout(dir.path(), faulty);
        auto r = layout.write_active_pointer(pointer("2.0.0", "new"));
        ASSERT_FALSE(r);
        // Shows that the failure came from the planned step; an unrelated error would otherwise
        // pass for it.
        ASSERT_TRUE(plan.fired());
        auto now = GenerationLayout(dir.path()).read_active_pointer("machine");
        ASSERT_TRUE(now) << now.error().message();
        // Steps 0 to 4 fail up to and including the rename, so the old pointer stays. Steps 5 and
        // 6 come after it: the write reports an error although the new pointer is already in
        // place.
        EXPECT_EQ(now->version, step < 5 ? "1.0.0" : "2.0.0");
        EXPECT_EQ(names_in(dir / "updates/current"), std::vector<std::string>{"machine.json"});
        auto const& path = r.error().path;
        // The error names what the failed step worked on: the temporary for steps 1 to 3, the
        // pointer file for the rename, and the folder "current" for its creation (0) and its flush
        // (5 and 6).
        if (step >= 1 && step <= 3) {
            EXPECT_TRUE(is_temporary_for(path.filename().native(), "machine.json")) << path;
        } else if (step == 4) {
            EXPECT_EQ(path.filename(), "machine.json");
        } else {
            EXPECT_EQ(path.filename(), "current");
        }
    }
}

// The plan has no step number, so it fails nothing and keeps a list of the calls made.
TEST(GenerationLayout, RemovingAMissingPointerFlushesNothing) {
    TempDir dir;
    FaultPlan plan;
    FaultyFileSystem faulty(plan);
    GenerationLayout layout(dir.path(), faulty);
    ASSERT_TRUE(layout.remove_active_pointer("machine"));
    // With nothing to unlink the folder did not change, so a flush would be wasted work.
    EXPECT_EQ(plan.steps(), std::vector<std::string>{"unlink"});
    ASSERT_TRUE(layout.write_active_pointer(pointer("1.0.0", "g")));
    ASSERT_TRUE(layout.remove_active_pointer("machine"));
    EXPECT_FALSE(fs::exists(dir / "updates/current/machine.json"));
    // The list keeps growing over the three calls, so just its end is checked: a real removal
    // finishes by flushing the folder.
    EXPECT_EQ(plan.steps().back(), "full_fsync");
}

/// A complete-generation installation rooted in a temporary folder, one generation staged.
struct Generations {
    // Members are initialised in the order they are declared: `root` is built from `dir`, and
    // `staged`, `identity` and `layout` from `root`. Reordering them would read a member before it
    // exists.
    TempDir dir;
    fs::path root = dir / "inst";
    fs::path staged = root / "updates" / "staging" / "t1";
    // Activation refuses package-owned installations and single-file artifacts, so the identity is
    // given a directory format and an external owner before use.
    InstallationIdentity identity = [&] {
        auto i = norvo_update::testing::identity_at(root);
        i.artifact_format = "app-directory";
        i.owner_kind = OwnerKind::systemd;
        return i;
    }();
    GenerationLayout layout{root};

    Generations() { stage(); }

    // The path is written out here and must stay in step with `staged`. Activation moves the
    // folder away, so a test that activates twice calls this again in between.
    void stage() { dir.script("inst/updates/staging/t1/bin/app", "echo app 1.4.0\n"); }

    // The transaction id is fixed to "t1", which is why backups in these tests end in "1.4.0-t1".
    // The file system is a parameter so that a test can pass a failing one.
    GenerationActivation activation(ActiveGenerationPointer p = pointer("1.4.0", "g7"),
                                    FileSystem const& fs = real_file_system()) const {
        return GenerationActivation(root, staged, std::move(p), "t1", fs);
    }

    /// Publishes an older generation as the one in use.
    ActiveGenerationPointer publish_old() {
        // An empty folder is enough: activation and rollback want the pointer's target to exist,
        // and these tests do not run anything in it.
        auto old = pointer("1.3.0", "g6");
        fs::create_directories(*layout.resolve_pointer(old));
        NORVO_MUST(layout.write_active_pointer(old));
        return old;
    }
};

TEST(GenerationActivation, RefusesBeforeTouchingAnything) {
    struct Case {
        std::string name;
        // Receives each input of the activation by reference, so a case spoils one of them, or the
        // folders on disk, and leaves the others valid.
        std::function<void(Generations&, InstallationIdentity&, fs::path& layout_root,
                           fs::path& staged)>
            arrange;
        std::string message;
    };

    // The layout outside the root is called "inst-data" because its text begins with that of the
    // root, "inst": comparing plain strings would let it through, comparing path components does
    // not.
    std::vector<Case> const cases = {
        {"package", [](auto&, auto& i, auto&, auto&) { i.owner_kind = OwnerKind::package_manager; },
         "unsupported activation: generation activation cannot replace a package-owned "
         "installation"},
        {"single file", [](auto&, auto& i, auto&, auto&) { i.artifact_format = "single-file"; },
         "unsupported activation: generation activation requires a complete directory artifact"},
        {"blank identity", [](auto&, auto& i, auto&, auto&) { i.channel = " "; },
         "installation identity: channel must not be empty"},
        {"component", [](auto&, auto& i, auto&, auto&) { i.component = "app"; },
         "activation: generation component `machine` does not match installation component "
         "`app`"},
        {"layout outside", [](auto& g, auto&, auto& l, auto&) { l = g.dir / "inst-data"; },
         "activation: generation layout must be inside the installation root"},
        {"relative staged", [](auto&, auto&, auto&, auto& s) { s = "updates/staging/t1"; },
         "journal: journal generation staging path must be absolute, traversal-free, and "
         "control-free"},
        {"staged outside", [](auto& g, auto&, auto&, auto& s) { s = g.dir / "elsewhere"; },
         "activation: generation paths must be inside the generation layout root"},
        {"staged is published",
         [](auto& g, auto&, auto&, auto& s) {
             // This is the very folder that version 1.4.0 with id g7 would be published to, so the
             // move would have the same source and destination.
             s = g.root / "updates/generations/machine/1.4.0-g7";
         },
         "activation: staged generation must differ from its published paths"},
        {"staged is a file",
         [](auto& g, auto&, auto&, auto& s) { s = g.dir.write("inst/updates/staging/file", "x"); },
         "activation: staged generation is not a directory: {root}/updates/staging/file"},
        {"generation exists",
         [](auto& g, auto&, auto&, auto&) {
             fs::create_directories(g.root / "updates/generations/machine/1.4.0-g7");
         },
         "activation: generation path already exists: "
         "{root}/updates/generations/machine/1.4.0-g7"},
        {"generation exists as a file",
         [](auto& g, auto&, auto&, auto&) {
             g.dir.write("inst/updates/generations/machine/1.4.0-g7", "x");
         },
         "activation: generation path already exists: "
         "{root}/updates/generations/machine/1.4.0-g7"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh scene for each case, since some cases create files that would make a later one
        // fail for the wrong reason.
        Generations g;
        auto identity = g.identity;
        fs::path layout_root = g.root;
        fs::path staged = g.staged;
        c.arrange(g, identity, layout_root, staged);
        // Built directly, because the fixture's helper would use its own root and staged path
        // instead of those the case may have changed.
        GenerationActivation a(layout_root, staged, pointer("1.4.0", "g7"), "t1");
        auto want = c.message;
        // The temporary folder's name is known only at run time, so messages hold a placeholder; 6
        // is the length of "{root}".
        if (auto at = want.find("{root}"); at != std::string::npos) {
            want.replace(at, 6, g.root.string());
        }
        auto r = a.activate(identity);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), want);
        // Looks at the fixture's staged folder, not at the path the case passed in: whatever was
        // refused, the staged files are still there and no pointer folder was made.
        EXPECT_TRUE(fs::exists(g.staged / "bin/app"));
        EXPECT_FALSE(fs::exists(g.root / "updates/current"));
    }
}

TEST(GenerationActivation, PublishesTheFirstAndALaterGeneration) {
    Generations g;
    // The same staged script is published here as 1.3.0 although it prints 1.4.0; activation does
    // not compare the two.
    auto first = g.activation(pointer("1.3.0", "g6")).activate(g.identity);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->generation_path, g.root / "updates/generations/machine/1.3.0-g6");
    EXPECT_EQ(first->active_pointer_path, g.root / "updates/current/machine.json");
    EXPECT_EQ(first->previous_pointer, std::nullopt);
    EXPECT_TRUE(fs::exists(first->generation_path / "bin/app"));
    // The staged folder is moved, not copied, so it is gone once the generation is published.
    EXPECT_FALSE(fs::exists(g.staged));

    g.stage();
    auto second = g.activation().activate(g.identity);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->previous_pointer, pointer("1.3.0", "g6"));
    EXPECT_EQ(*g.layout.read_active_pointer("machine"), pointer("1.4.0", "g7"));
    // The earlier generation stays on disk, as a rollback to its pointer needs the folder to
    // exist.
    EXPECT_TRUE(fs::exists(first->generation_path));
}

// If such a pointer were replaced, it would be recorded as the previous one, and a rollback to it
// would be refused because its folder is missing. So activation stops with the old pointer and the
// staged folder unchanged.
TEST(GenerationActivation, NeverReplacesAPointerWhoseGenerationIsGone) {
    Generations g;
    auto old = g.publish_old();
    fs::remove_all(*g.layout.resolve_pointer(old));
    auto r = g.activation().activate(g.identity);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "activation: active pointer target is missing: " +
                                       g.layout.resolve_pointer(old)->string());
    EXPECT_EQ(*g.layout.read_active_pointer("machine"), old);
    EXPECT_TRUE(fs::exists(g.staged / "bin/app"));
}

TEST(GenerationActivation, AFailedPublicationPutsTheStagedFolderBack) {
    // Every step after the move fails in turn: the folder flush, then the pointer write. A
    // failure in the write's own folder flush, after its rename, leaves the new pointer naming
    // a folder that went back to staging, which activation refuses to replace and a rollback
    // of the same transaction accepts.
    std::vector<std::string> steps;
    {
        // A successful run of the same scene lists its steps. The indexes hold for the runs below
        // because each of them starts from an identical scene.
        Generations dry;
        dry.publish_old();
        FaultPlan plan;
        FaultyFileSystem counting(plan);
        ASSERT_TRUE(dry.activation(pointer("1.4.0", "g7"), counting).activate(dry.identity));
        steps = plan.steps();
    }
    // The first rename moves the staged folder to its published place; the second moves the
    // pointer's temporary over the pointer file. The steps between and after them are the ones to
    // fail.
    auto const move = std::find(steps.begin(), steps.end(), "rename") - steps.begin();
    auto const publish = std::find(steps.begin() + move + 1, steps.end(), "rename") - steps.begin();
    // Without a second rename in the list `publish` would equal its size, and the loop would test
    // something other than what it claims.
    ASSERT_LT(publish, static_cast<long>(steps.size()));
    for (auto step = move + 1; step < static_cast<long>(steps.size()); ++step) {
        SCOPED_TRACE(steps[step] + " " + std::to_string(step));
        Generations g;
        auto old = g.publish_old();
        FaultPlan plan(static_cast<int>(step));
        FaultyFileSystem faulty(plan);
        auto r = g.activation(pointer("1.4.0", "g7"), faulty).activate(g.identity);
        ASSERT_FALSE(r);
        ASSERT_TRUE(plan.fired());
        EXPECT_EQ(r.error().kind, UpdateError::Kind::Io) << r.error().message();
        // Holds for each failed step, before or after the pointer changed: the folder is back in
        // staging and its published path is free again.
        EXPECT_TRUE(fs::exists(g.staged / "bin/app"));
        EXPECT_FALSE(fs::exists(g.root / "updates/generations/machine/1.4.0-g7"));
        // A failure up to the pointer's own rename, that step included, leaves the old pointer,
        // and the case ends there.
        if (step <= publish) {
            EXPECT_EQ(*g.layout.read_active_pointer("machine"), old);
            continue;
        }
        // From here on the pointer already names 1.4.0-g7, whose folder has gone back to staging.
        EXPECT_EQ(*g.layout.read_active_pointer("machine"), pointer("1.4.0", "g7"));
        auto moved_staging = g.root / "updates/staging/t2";
        // Gives a later update, t2, something to stage. It also leaves transaction t1 with neither
        // a staged nor a published folder, so the rollback below has just the pointer to put back.
        fs::rename(g.staged, moved_staging);
        GenerationActivation later(g.root, moved_staging, pointer("1.5.0", "g8"), "t2");
        EXPECT_EQ(later.activate(g.identity).error().message(),
                  "activation: active pointer target is missing: " +
                      (g.root / "updates/generations/machine/1.4.0-g7").string());
        auto back = g.activation().rollback(g.identity, old);
        EXPECT_TRUE(back) << back.error().message();
        EXPECT_EQ(*g.layout.read_active_pointer("machine"), old);
    }
}

/// The real calls, except that creating a file fails, and so does moving `stuck` away.
struct BrokenRestore final : FileSystem {
    // Only moves that start at this path fail. A move towards it still works, so a folder can get
    // there and then not leave.
    fs::path stuck;

    explicit BrokenRestore(fs::path p) : stuck(std::move(p)) {}

    // Writing a pointer starts with a temporary file, so this breaks the publication after the
    // folder was moved and before the pointer changes.
    Result<Fd> create_new(Path const& path, mode_t) const override {
        return std::unexpected(norvo_platform::sys::Error::from_errno("open", EIO, path.string()));
    }

    Result<void> rename(Path const& from, Path const& to) const override {
        if (from == stuck) {
            // This error carries no path, unlike the one above, so the messages expected below
            // give a place for the first failure and just the reason for the second.
            return std::unexpected(norvo_platform::sys::Error::from_errno("rename", EIO));
        }
        return FileSystem::rename(from, to);
    }
};

TEST(GenerationActivation, AFailedRestoreSaysWhatIsLeftWhere) {
    Generations g;
    auto old = g.publish_old();
    auto const generation = g.root / "updates/generations/machine/1.4.0-g7";
    // The published folder is first the destination of a move, which works, and then the source of
    // the move back, which fails.
    BrokenRestore broken_activation(generation);
    auto r = g.activation(pointer("1.4.0", "g7"), broken_activation).activate(g.identity);
    ASSERT_FALSE(r);
    // The outer error has no path of its own: the two failures are told in its text.
    ASSERT_TRUE(r.error().path.empty());
    auto const said = r.error().message();
    // The temporary's name contains random digits, so the message is checked in two pieces, up to
    // the pointer's name and from ".tmp" on.
    auto const head = "activation: generation pointer publication failed (I/O at " +
                      (g.root / "updates/current/.machine.json.").string();
    EXPECT_EQ(said.rfind(head, 0), 0u) << said;
    EXPECT_TRUE(said.ends_with(
        ".tmp: Input/output error (os error 5)) and restoring staged generation failed "
        "(Input/output error (os error 5))"))
        << said;
    // What the message describes: the new folder stays published while the pointer still names the
    // old generation.
    EXPECT_TRUE(fs::exists(generation / "bin/app"));
    EXPECT_EQ(*g.layout.read_active_pointer("machine"), old);

    Generations h;
    auto previous = h.publish_old();
    // Activated through the real file system, so that the broken one below meets the rollback
    // alone.
    ASSERT_TRUE(h.activation().activate(h.identity));
    // Rollback moves the generation to this backup path before it writes the pointer. The
    // pointer's temporary cannot be created, and the move back starts here, so it fails too.
    auto const failed = h.root / "updates/backups/machine/1.4.0-t1";
    BrokenRestore broken_rollback(failed);
    auto back =
        h.activation(pointer("1.4.0", "g7"), broken_rollback).rollback(h.identity, previous);
    ASSERT_FALSE(back);
    EXPECT_EQ(
        back.error().message().rfind("recovery: restoring previous pointer failed (I/O at ", 0), 0u)
        << back.error().message();
    EXPECT_NE(back.error().message().find(
                  ") and restoring failed generation failed (Input/output error (os error 5))"),
              std::string::npos);
    // The opposite mix is left: the folder sits in the backups while the pointer still names
    // 1.4.0.
    EXPECT_TRUE(fs::exists(failed / "bin/app"));
    EXPECT_EQ(*h.layout.read_active_pointer("machine"), pointer("1.4.0", "g7"));
}

TEST(GenerationActivation, RollsBackToThePreviousPointerOrToNone) {
    // With a previous generation its pointer is written back; without one the pointer file is
    // removed, and the last check then compares two empty optionals.
    for (bool with_previous : {true, false}) {
        SCOPED_TRACE(with_previous);
        Generations g;
        std::optional<ActiveGenerationPointer> previous;
        if (with_previous) {
            previous = g.publish_old();
        }
        auto a = g.activation();
        auto done = a.activate(g.identity);
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ(done->previous_pointer, previous);
        auto failed = a.rollback(g.identity, previous);
        ASSERT_TRUE(failed) << failed.error().message();
        // The backup is named after the version and the transaction, "1.4.0-t1", not after the
        // generation id g7.
        EXPECT_EQ(*failed, g.root / "updates/backups/machine/1.4.0-t1");
        EXPECT_TRUE(fs::exists(*failed / "bin/app"));
        EXPECT_FALSE(fs::exists(done->generation_path));
        EXPECT_EQ(*g.layout.read_active_pointer_if_present("machine"), previous);
    }
}

TEST(GenerationActivation, RollbackRefusesWhatItDidNotPublish) {
    struct Case {
        std::string name;
        // Runs after the activation, changes the scene, and returns the previous pointer that is
        // then handed to rollback.
        std::function<std::optional<ActiveGenerationPointer>(Generations&)> arrange;
        std::string message;
    };

    std::vector<Case> const cases = {
        {"a later update",
         [](Generations& g) {
             // Another update has replaced the pointer since. Rolling back now would undo that
             // update, not this one.
             NORVO_MUST(g.layout.write_active_pointer(pointer("1.5.0", "g8")));
             return std::optional(pointer("1.3.0", "g6"));
         },
         "recovery: active generation pointer no longer matches the transaction"},
        {"no pointer",
         [](Generations& g) {
             NORVO_MUST(g.layout.remove_active_pointer("machine"));
             return std::optional(pointer("1.3.0", "g6"));
         },
         "recovery: read active generation pointer: I/O at "},
        {"backup exists",
         [](Generations& g) {
             // The backup path is already taken, so moving the failed generation there would mix
             // it with what an earlier attempt kept.
             fs::create_directories(g.root / "updates/backups/machine/1.4.0-t1");
             return std::optional(pointer("1.3.0", "g6"));
         },
         "recovery: failed generation backup already exists: "},
        {"previous of another component",
         [](Generations&) {
             return std::optional(ActiveGenerationPointer{"app", "1.3.0", "g6", std::nullopt});
         },
         "recovery: previous generation pointer is invalid or its target is missing"},
        {"previous folder gone",
         [](Generations& g) {
             fs::remove_all(g.root / "updates/generations/machine/1.3.0-g6");
             return std::optional(pointer("1.3.0", "g6"));
         },
         "recovery: previous generation pointer is invalid or its target is missing"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Generations g;
        g.publish_old();
        auto a = g.activation();
        ASSERT_TRUE(a.activate(g.identity));
        auto previous = c.arrange(g);
        // Read after the scene was changed, so the comparison at the end shows what the refused
        // rollback did, not what the case did.
        auto before = g.layout.read_active_pointer_if_present("machine");
        auto r = a.rollback(g.identity, previous);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
        EXPECT_TRUE(fs::exists(g.root / "updates/generations/machine/1.4.0-g7/bin/app"));
        // value_or turns a failed read into "no pointer", which lets both readings be compared
        // even when one is an error.
        EXPECT_EQ(g.layout.read_active_pointer_if_present("machine").value_or(std::nullopt),
                  before.value_or(std::nullopt));
    }
}

TEST(GenerationActivation, RollbackWithTheGenerationGoneStillPutsThePointerBack) {
    Generations g;
    auto old = g.publish_old();
    auto a = g.activation();
    ASSERT_TRUE(a.activate(g.identity));
    // With its folder gone there is nothing to keep: the call reports success without a path and
    // does not create the backups folder.
    fs::remove_all(*a.generation_path());
    EXPECT_EQ(*a.retain_failed_generation(g.identity), std::nullopt);
    EXPECT_FALSE(fs::exists(g.root / "updates/backups"));
    auto r = a.rollback(g.identity, old);
    ASSERT_TRUE(r) << r.error().message();
    // Rollback still names the place where the backup would be, although nothing was moved there.
    EXPECT_EQ(*r, *a.failed_generation_path());
    EXPECT_EQ(*g.layout.read_active_pointer("machine"), old);
}

TEST(GenerationActivation, AFailedPointerRestoreBringsTheGenerationBack) {
    // A dry run on a copy of the scene finds the step that creates the pointer's temporary
    // file; the real run fails there, after the generation was moved aside.
    auto scene = [] {
        // Handed out by pointer because the fixture's paths belong to its own temporary folder;
        // the scene is passed on without being copied.
        auto g = std::make_unique<Generations>();
        g->publish_old();
        NORVO_MUST(g->activation().activate(g->identity));
        return g;
    };
    auto dry = scene();
    FaultPlan dry_plan;
    FaultyFileSystem dry_fs(dry_plan);
    ASSERT_TRUE(dry->activation(pointer("1.4.0", "g7"), dry_fs)
                    .rollback(dry->identity, pointer("1.3.0", "g6")));
    auto const all = dry_plan.steps();
    // The index counts the steps of the whole rollback, so it includes the calls that moved the
    // generation aside before the pointer was written.
    auto const create = std::find(all.begin(), all.end(), "create_new") - all.begin();
    ASSERT_LT(create, static_cast<long>(all.size()));

    auto g = scene();
    FaultPlan plan(static_cast<int>(create));
    FaultyFileSystem failing(plan);
    auto r = g->activation(pointer("1.4.0", "g7"), failing)
                 .rollback(g->identity, pointer("1.3.0", "g6"));
    ASSERT_FALSE(r);
    // Moving the generation back worked, so the original I/O error is returned as it was. The
    // combined "recovery:" text appears when that move fails as well.
    EXPECT_EQ(r.error().kind, UpdateError::Kind::Io);
    // The scene is as it was before the rollback: the generation is published, the backup path is
    // free and the pointer still names 1.4.0, so the rollback could be tried again.
    EXPECT_TRUE(fs::exists(g->root / "updates/generations/machine/1.4.0-g7/bin/app"));
    EXPECT_FALSE(fs::exists(g->root / "updates/backups/machine/1.4.0-t1"));
    EXPECT_EQ(*g->layout.read_active_pointer("machine"), pointer("1.4.0", "g7"));
}

TEST(GenerationActivation, RecoveryAndRollbackRefuseOtherInstallations) {
    Generations g;
    auto a = g.activation();
    auto package = g.identity;
    package.owner_kind = OwnerKind::package_manager;
    auto single = g.identity;
    single.artifact_format = "single-file";
    // Either trait is enough to be refused, and recovery and rollback each say so in their own
    // words.
    for (auto const& i : {package, single}) {
        EXPECT_EQ(a.validate_recovery_identity(i).error().message(),
                  "unsupported activation: generation recovery requires an external "
                  "complete-generation installation");
        EXPECT_EQ(a.rollback(i, std::nullopt).error().message(),
                  "unsupported activation: generation rollback requires an external "
                  "complete-generation installation");
    }
    auto other = g.identity;
    other.component = "app";
    EXPECT_EQ(a.validate_recovery_identity(other).error().message(),
              "recovery: generation recovery component does not match installation identity");
    // "inst-data" starts with the text of "inst" but is a neighbour of it, not a folder inside.
    GenerationActivation outside(g.dir / "inst-data", g.staged, pointer("1.4.0", "g7"), "t1");
    EXPECT_EQ(outside.validate_recovery_identity(g.identity).error().message(),
              "recovery: generation recovery layout is outside the installation root");
    // The slash makes the id unfit for a path segment, and the id is part of the backup folder's
    // name.
    GenerationActivation bad_id(g.root, g.staged, pointer("1.4.0", "g7"), "t/1");
    EXPECT_EQ(bad_id.validate_recovery_identity(g.identity).error().name, "transaction_id");
}

TEST(GenerationHealthCheck, RunsInsideTheGenerationAndLooksForTheVersion) {
    struct Case {
        std::string name;
        std::string script;  // body of bin/app
        std::string expected_version = "1.4.0";
        std::string message{};  // empty: passes; "{p}" stands for the program
    };

    // The version may appear on either stream and as part of a longer text: "1.4.00" contains
    // "1.4.0" and passes. Other scripts probe how the program is run: with HOME, USER and LANG
    // unset or empty, in the generation's folder, and with nothing to read. A program ended by a
    // signal has no exit code and is reported as -1.
    std::vector<Case> const cases = {
        {"stdout", "echo app 1.4.0\n"},
        {"stderr", "echo app 1.4.0 >&2\n"},
        {"substring", "echo 1.4.00\n"},
        {"no environment", "test -z \"$HOME$USER$LANG\" && echo 1.4.0\n"},
        {"own folder", "test -x ./bin/app && echo 1.4.0\n"},
        {"no input", "read x || echo 1.4.0\n"},
        {"wrong version", "echo app 1.3.9\n", "1.4.0",
         "health check at {p}: health target did not report expected version \"1.4.0\""},
        {"exit 3", "echo broken >&2\nexit 3\n", "1.4.0",
         "health check failed at {p} with exit code 3: broken\n"},
        {"signal", "kill -9 $$\n", "1.4.0", "health check failed at {p} with exit code -1: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto program = dir.script("gen/bin/app", c.script);
        // Thirty seconds is far more than these scripts need, so a slow machine does not turn a
        // case into a timeout.
        GenerationHealthCheck check{"bin/app", {"--version"}, c.expected_version, 30000};
        auto r = check.run(dir / "gen");
        if (c.message.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->exit_code, 0);
        } else {
            ASSERT_FALSE(r);
            auto want = c.message;
            // Replaces the three characters of "{p}". Each failing message must contain it,
            // because the position is used without a check.
            want.replace(want.find("{p}"), 3, program.string());
            EXPECT_EQ(r.error().message(), want);
        }
    }
}

TEST(GenerationHealthCheck, FollowsLinksRefusesFoldersAndKillsASleeper) {
    TempDir dir;
    dir.script("gen/real/app", "echo 1.4.0\n");
    fs::create_directories(dir / "gen/bin");
    // The link's text is read from gen/bin, so it leads to gen/real/app and stays inside the
    // generation.
    fs::create_symlink("../real/app", dir / "gen/bin/app");
    GenerationHealthCheck check{"bin/app", {}, "1.4.0", 30000};
    auto linked = check.run(dir / "gen");
    EXPECT_TRUE(linked) << linked.error().message();

    fs::create_directories(dir / "gen/folder");
    // The same check object is reused with another executable, so the other fields stay as set
    // above.
    check.executable = "folder";
    EXPECT_EQ(check.run(dir / "gen").error().message(),
              "health check at " + (dir / "gen/folder").string() +
                  ": health-check target is not a regular file");
    check.executable = "missing";
    EXPECT_EQ(check.run(dir / "gen").error().kind, UpdateError::Kind::Io);
    // The file exists but cannot be started; this is reported as an I/O failure, as for the
    // missing one.
    dir.write("gen/plain", "not executable");
    check.executable = "plain";
    EXPECT_EQ(check.run(dir / "gen").error().kind, UpdateError::Kind::Io);

    // exec replaces the shell, so the process that is killed at the timeout is the sleep itself,
    // not a shell that would leave it behind.
    dir.script("gen/sleeper", "exec sleep 60\n");
    check.executable = "sleeper";
    check.timeout_ms = 100;
    auto slept = check.run(dir / "gen");
    ASSERT_FALSE(slept);
    EXPECT_EQ(slept.error().message(),
              "health check timed out at " + (dir / "gen/sleeper").string() + " after 100ms");
}

// As root the whole folder must be root's alone before anything in it runs: checked at every
// run, the one after activation included.
TEST(GenerationHealthCheck, AsRootRunsNothingFromAFolderAnotherUserCouldChange) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the owner checks apply only to root";
    }

    struct Case {
        std::string name;
        std::function<void(fs::path const&)> spoil;  // given the generation folder
        std::string message;                         // "{e}" stands for the entry refused
        std::string entry;
    };

    // lchown changes a link itself and not what it points to, which the foreign link case depends
    // on. The ids just have to differ from root's.
    auto nobody = [](fs::path const& p) { ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0); };
    std::vector<Case> const cases = {
        {"a foreign file off the program's path",
         [&](fs::path const& g) {
             // The unnamed stream closes at the end of the statement, so the file is complete
             // before its owner changes. The program never uses it: one foreign file anywhere in
             // the folder is enough.
             std::ofstream(g / "lib" / "data") << "x";
             nobody(g / "lib" / "data");
         },
         "generation can be changed by another user: {e}", "lib/data"},
        {"a sticky folder inside",
         [](fs::path const& g) { fs::permissions(g / "lib", fs::perms(01777)); },
         "generation can be changed by another user: {e}", "lib"},
        {"a foreign link inside",
         [&](fs::path const& g) {
             // The link leads to bin/app, which is root's own; just the link has another owner,
             // and the error names the link.
             fs::create_symlink("../bin/app", g / "lib" / "app");
             nobody(g / "lib" / "app");
         },
         "generation can be changed by another user: {e}", "lib/app"},
        {"a link out of it",
         [](fs::path const& g) { fs::create_symlink("/usr/bin", g / "lib" / "bin"); },
         "generation holds a link that leads out of it: {e}", "lib/bin"},
        {"a foreign generation folder", [&](fs::path const& g) { nobody(g); },
         "generation can be changed by another user: {e}", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto const proof = dir / "proof";
        // The script writes its mark outside the generation, so the last check can tell a program
        // that never ran from one that ran and was refused afterwards.
        dir.script("gen/bin/app", "echo ran > '" + proof.string() + "'\necho 1.4.0\n");
        // The folder must exist before `spoil` runs, as several cases put their entry in it or
        // change its mode.
        fs::create_directories(dir / "gen/lib");
        c.spoil(dir / "gen");
        GenerationHealthCheck check{"bin/app", {}, "1.4.0", 30000};
        auto r = check.run(dir / "gen");
        ASSERT_FALSE(r);
        auto want = c.message;
        // An empty entry means the generation folder itself. Appending an empty path would add a
        // trailing slash, and the message would no longer match.
        auto const entry = c.entry.empty() ? dir / "gen" : dir / "gen" / c.entry;
        want.replace(want.find("{e}"), 3, entry.string());
        EXPECT_EQ(r.error().message(), "helper request: " + want);
        EXPECT_FALSE(fs::exists(proof));
    }
}

TEST(GenerationHealthCheck, DrainsAChattyProgramAndDoesNotWaitForItsChildren) {
    TempDir dir;
    // The flood goes to stdout and the version to stderr after it. If reading stopped at the
    // limit, the program would block on a full pipe and never reach its second line.
    dir.script("gen/flood", "head -c 3000000 /dev/zero\necho 1.4.0 >&2\n");
    GenerationHealthCheck check{"flood", {}, "1.4.0", 60000};
    auto flood = check.run(dir / "gen");
    ASSERT_TRUE(flood) << flood.error().message();
    // Of the 3,000,000 bytes written, 1,048,576 are kept and the others are read and dropped.
    EXPECT_EQ(flood->stdout_bytes.size(), 1024u * 1024u);
    EXPECT_EQ(flood->stderr_bytes, "1.4.0\n");

    // A process the program leaves behind keeps both pipes open; what the program wrote is
    // enough.
    auto pid_file = dir / "left.pid";
    // The shell's $! is the id of the background sleep, which inherits the output pipes. Waiting
    // for the end of those pipes would take ten minutes.
    dir.script("gen/leaves", "sleep 600 &\necho $! > '" + pid_file.string() + "'\necho 1.4.0\n");
    check.executable = "leaves";
    auto left = check.run(dir / "gen");
    // The sleeper is killed before the first assertion that could leave the test, so a failing
    // check does not leave it running.
    auto const pid = std::stoi(slurp(pid_file));
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_EQ(left->stdout_bytes, "1.4.0\n");
}

TEST(GenerationHealthCheck, ValidatesEachFieldInOrder) {
    struct Case {
        GenerationHealthCheck check;
        std::string reason;  // empty: valid
    };

    // Each refused case breaks one field. The limits are tried on both sides: timeouts of 1 and
    // 300000 pass while 0 and 300001 fail, and an argument of 4096 characters passes while 4097
    // fails.
    std::vector<Case> const cases = {
        {{"bin/app", {}, "1.4.0", 1}, ""},
        {{"./bin/app", {std::string(4096, 'a')}, "1.4.0", 300000}, ""},
        {{"../x", {}, "1", 5},
         "generation health executable must be a relative traversal-free path"},
        {{"/bin/sh", {}, "1", 5},
         "generation health executable must be a relative traversal-free path"},
        {{"", {}, "1", 5}, "generation health executable must be a relative traversal-free path"},
        {{"x", {}, "   ", 5}, "generation health expected_version must be printable and bounded"},
        {{"x", {}, std::string(257, '1'), 5},
         "generation health expected_version must be printable and bounded"},
        {{"x", {}, "1", 0}, "generation health timeout must be between 1ms and 300s"},
        {{"x", {}, "1", 300001}, "generation health timeout must be between 1ms and 300s"},
        {{"x", {std::string(4097, 'a')}, "1", 5},
         "generation health arguments must be printable and bounded"},
        {{"x", {"a\tb"}, "1", 5}, "generation health arguments must be printable and bounded"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.check.executable.string() + " " + c.reason);
        auto r = c.check.validate();
        if (c.reason.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, UpdateError::Kind::HealthCheck);
            EXPECT_EQ(r.error().text, c.reason);
            // The error carries the executable as it was given, not joined to a generation folder,
            // since validation is not told of one.
            EXPECT_EQ(r.error().path, c.check.executable);
        }
    }
}

TEST(GenerationHelperActivation, ReadsTheObjectStrictlyAndItsRecordsByTheirOwnRules) {
    struct Case {
        std::string generation;
        std::string error;  // empty: reads
    };

    // Pieces of an object without braces or separating commas around them, so a case can leave one
    // out or repeat it.
    std::string const paths =
        R"("generation_path":"/r/updates/generations/machine/1.4.0-g7","active_pointer_path":"/r/updates/current/machine.json")";
    std::string const p =
        R"("pointer":{"component":"machine","version":"1.4.0","generation_id":"g7"})";
    // An unknown field is refused in the outer object but tolerated inside the pointer and the
    // health check, where "note" passes.
    std::vector<Case> const cases = {
        {"{" + paths + "," + p + "}", ""},
        {"{" + paths +
             R"(,"pointer":{"component":"machine","version":"1.4.0","generation_id":"g7","note":1},"health_check":{"executable":"bin/app","expected_version":"1.4.0","timeout_ms":5,"note":1}})",
         ""},
        {"{" + paths + "," + p + R"(,"extra":1})", "unknown field `extra`"},
        {"{" + paths + "}", "missing field `pointer`"},
        {"{" + paths + "," + p + "," + p + "}", "duplicate field `pointer`"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.generation);
        auto r = norvo_json::decode<helper::GenerationHelperActivation>(c.generation);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_TRUE(r->validate());
            EXPECT_EQ(r->pointer, pointer("1.4.0", "g7"));
            EXPECT_EQ(r->previous_pointer, std::nullopt);
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
        }
    }
}

TEST(GenerationHelperActivation, PathsCompareComponentByComponent) {
    helper::GenerationHelperActivation a{
        .generation_path = "/r/updates/generations/machine/1.4.0-g7",
        .active_pointer_path = "/r/updates/current/machine.json",
        .pointer = pointer("1.4.0", "g7")};
    auto b = a;
    // Differs by a doubled slash and a trailing one. The plain comparison of std::filesystem::path
    // would see an empty last element here and call them unequal.
    b.generation_path = "/r//updates/generations/machine/1.4.0-g7/";
    EXPECT_EQ(a, b);
    helper::HelperRequest request{.request_id = "r1", .journal_path = "/cfg/update-journal.json"};
    auto same = request;
    // The same idea with a "." in the middle, which std::filesystem::path would also count as an
    // element of its own.
    same.journal_path = "/cfg//./update-journal.json";
    EXPECT_EQ(request, same);
    request.generation = a;
    same.generation = b;
    EXPECT_EQ(request, same);
    // A difference deep inside the nested record must reach the comparison of the whole request.
    same.generation->previous_pointer = pointer("1.3.0", "g6");
    EXPECT_NE(request, same);
    b.pointer.digest = std::string(64, 'a');
    EXPECT_NE(a, b);
    // Reset from the original first, so that the backup path is the sole difference being tested.
    same = request;
    same.backup_path = "/other";
    EXPECT_NE(request, same);
}

/// A generation update's transaction brought to `staged`.
struct GenerationUpdate : Generations {
    // The journal lies beside the installation and not inside it. It may use `dir` because the
    // base class is initialised before this member.
    fs::path journal_path = dir / "config" / "update-journal.json";

    // Walks the journal through its states one after the other, as the transaction expects. The
    // installation context is added because a plan cannot be recorded without one.
    UpdateTransaction staged_transaction(std::string new_version = "1.4.0") const {
        auto journal = NORVO_MUST(UpdateJournal::with_context(
            UpdateJournal::make("t1", "machine", "1.3.0", std::move(new_version)),
            norvo_update::testing::context_for(identity)));
        auto t = NORVO_MUST(UpdateTransaction::begin(JournalStore(journal_path), journal));
        for (auto s : {S::metadata_verified, S::downloading, S::artifact_verified, S::staged}) {
            NORVO_MUST(t.advance(s));
        }
        return t;
    }
};

TEST(GenerationBoundary, RecordsThePlanAndActivates) {
    GenerationUpdate u;
    auto old = u.publish_old();
    auto t = u.staged_transaction();
    auto a = u.activation();
    GenerationHealthCheck check{"bin/app", {"--version"}, "1.4.0", 5000};
    // Recording the plan writes down the paths, the previous pointer and the check before anything
    // moves, and leaves the state at `staged`.
    auto planned = t.record_generation_activation_plan_with_health_check(a, check);
    ASSERT_TRUE(planned) << planned.error().message();
    // Loaded again from disk, since what a recovery would find there is what counts, not the
    // object in memory.
    auto saved = *JournalStore(u.journal_path).load();
    EXPECT_EQ(saved.state, S::staged);
    EXPECT_EQ(saved.staging_path, u.staged);
    EXPECT_EQ(saved.generation_path, u.root / "updates/generations/machine/1.4.0-g7");
    EXPECT_EQ(saved.active_pointer_path, u.root / "updates/current/machine.json");
    EXPECT_EQ(saved.previous_active_pointer, old);
    EXPECT_EQ(saved.generation_health_check, check);

    // The boundary is refused from `staged`, so the two states in between have to be passed first.
    ASSERT_TRUE(t.advance(S::staged_health_checked));
    ASSERT_TRUE(t.advance(S::quiesce_requested));
    auto r = t.activate_generation_boundary(a, u.identity);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->previous_pointer, old);
    EXPECT_EQ(t.journal().state, S::activation_complete);
    // The saved file must agree with the transaction in memory after the last step.
    EXPECT_EQ(*JournalStore(u.journal_path).load(), t.journal());
    EXPECT_EQ(*u.layout.read_active_pointer("machine"), pointer("1.4.0", "g7"));
    // Runs the real program from the published folder, showing that the move kept it runnable.
    EXPECT_TRUE(check.run(r->generation_path));
}

TEST(GenerationBoundary, ThePlanRefusesWrongStatesVersionsAndChecks) {
    GenerationUpdate u;
    auto a = u.activation();
    {
        // The activation publishes 1.4.0 while this transaction is for 1.5.0. The block ends the
        // transaction before another begins on the same journal path.
        auto t = u.staged_transaction("1.5.0");
        EXPECT_EQ(t.record_generation_activation_plan_with_health_check(a, std::nullopt)
                      .error()
                      .message(),
                  "journal: generation activation version does not match the transaction");
    }
    auto t = u.staged_transaction();
    auto bad = GenerationHealthCheck{"../x", {}, "1.4.0", 5};
    EXPECT_EQ(t.record_generation_activation_plan_with_health_check(a, bad).error().kind,
              UpdateError::Kind::HealthCheck);
    // Moves two states past `staged`, where a plan comes too late.
    ASSERT_TRUE(t.advance(S::staged_health_checked));
    ASSERT_TRUE(t.advance(S::quiesce_requested));
    EXPECT_EQ(
        t.record_generation_activation_plan_with_health_check(a, std::nullopt).error().message(),
        "journal: generation activation plan cannot be recorded in state QuiesceRequested");
    // None of the refused attempts left any part of a plan in the saved journal.
    EXPECT_EQ(JournalStore(u.journal_path).load()->generation_path, std::nullopt);

    // Made without an installation context and kept in a journal file of its own, so the context
    // is the one thing it lacks when it reaches `staged`.
    auto no_context = NORVO_MUST(UpdateTransaction::begin(
        JournalStore(u.dir / "other.json"), UpdateJournal::make("t1", "machine", {}, "1.4.0")));
    for (auto s : {S::metadata_verified, S::downloading, S::artifact_verified, S::staged}) {
        NORVO_MUST(no_context.advance(s));
    }
    EXPECT_EQ(no_context.record_generation_activation_plan_with_health_check(a, std::nullopt)
                  .error()
                  .message(),
              "journal: generation activation plan requires a journal installation context");
}

TEST(GenerationBoundary, StopsWhenThePointerChangedAfterThePlan) {
    GenerationUpdate u;
    u.publish_old();
    auto t = u.staged_transaction();
    auto a = u.activation();
    ASSERT_TRUE(t.record_generation_activation_plan_with_health_check(a, std::nullopt));
    ASSERT_TRUE(t.advance(S::staged_health_checked));
    ASSERT_TRUE(t.advance(S::quiesce_requested));
    // The plan recorded the old pointer; removing it now makes the scene differ from what was
    // recorded.
    ASSERT_TRUE(u.layout.remove_active_pointer("machine"));
    auto r = t.activate_generation_boundary(a, u.identity);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "recovery: active generation pointer changed after the activation plan was recorded");
    auto saved = *JournalStore(u.journal_path).load();
    // The journal stays at activation_started without a failure text, and the staged folder has
    // not moved. This differs from an activation that was tried and failed, which ends in
    // `failed`.
    EXPECT_EQ(saved.state, S::activation_started);
    EXPECT_EQ(saved.failure, std::nullopt);
    EXPECT_TRUE(fs::exists(u.staged / "bin/app"));
}

TEST(GenerationBoundary, AFailedActivationEndsTheJournalFailed) {
    GenerationUpdate u;
    auto t = u.staged_transaction();
    auto a = u.activation();
    ASSERT_TRUE(t.record_generation_activation_plan_with_health_check(a, std::nullopt));
    ASSERT_TRUE(t.advance(S::staged_health_checked));
    ASSERT_TRUE(t.advance(S::quiesce_requested));
    // Removed after the plan was recorded, so it is the activation itself that finds the folder
    // missing.
    fs::remove_all(u.staged);
    auto r = t.activate_generation_boundary(a, u.identity);
    ASSERT_FALSE(r);
    auto const text = "activation: staged generation is not a directory: " + u.staged.string();
    EXPECT_EQ(r.error().message(), text);
    auto saved = *JournalStore(u.journal_path).load();
    EXPECT_EQ(saved.state, S::failed);
    // The journal keeps the same text the caller receives, so the reason can be read later from
    // the file alone.
    EXPECT_EQ(saved.failure, text);

    // Still at `staged`: the boundary is an invalid transition from there, and the saved state
    // must not change.
    GenerationUpdate early;
    auto staged = early.staged_transaction();
    EXPECT_EQ(staged.activate_generation_boundary(early.activation(), early.identity).error().kind,
              UpdateError::Kind::InvalidTransition);
    EXPECT_EQ(JournalStore(early.journal_path).load()->state, S::staged);
}

}  // namespace
