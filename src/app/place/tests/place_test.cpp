/*
 * Checks cli against real files in temporary folders, with FakeProbe standing in for the signature
 * and version questions. Most tests set up a target, run cli as version 0.1.25, then look at three
 * things: the result type, the bytes at the target, and the number of entries in its folder, which
 * reveals a leftover temporary. The last two tests call older and Native directly, the latter with
 * small shell scripts as programs.
 */
#include "app/place/place.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"

namespace norvo_app::place {
namespace {

using norvo_base::testing::TempDir;

// By default answers as a signed, older release, which cli replaces. calls counts both questions
// together, so a test can show that cli decided without asking either.
struct FakeProbe : Probe {
    std::optional<std::string> line = "norvo 0.1.24 0123456789ab 2026-11-30 (release)";
    bool is_signed = true;
    int calls = 0;

    std::optional<std::string> version_line(std::filesystem::path const&) override {
        ++calls;
        return line;
    }

    bool signed_machine(std::filesystem::path const&) override {
        ++calls;
        return is_signed;
    }
};

// An unreadable file gives a marker text instead of an error, so a comparison fails with a visible
// value rather than stopping the test.
std::string read(std::filesystem::path const& p) {
    return sys::read_file(p).value_or("<unreadable>");
}

// dir must be declared first: members are initialised in order, and home and carried are built
// from it. target does not exist until a test installs something there.
struct PlaceTest : ::testing::Test {
    TempDir dir;
    std::filesystem::path home = dir / "home";
    std::filesystem::path carried = dir.write("bundle/norvo", "carried program");
    std::filesystem::path target = home / ".local/bin/norvo";
    FakeProbe probe;

    // Runs cli as a release app of version 0.1.25 unless told otherwise; the expected outcomes
    // below depend on that number.
    sys::Result<Placement> run(bool release = true) {
        return cli(carried, home, "0.1.25", release, probe);
    }

    void install(std::string_view text) { dir.write("home/.local/bin/norvo", text); }
};

// Nothing exists under home at the start, so this also covers the creation of .local/bin.
TEST_F(PlaceTest, ANewFileIsPlacedWithItsFolders) {
    auto r = run();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(std::holds_alternative<Placed>(*r));
    EXPECT_EQ(std::get<Placed>(*r).target, target);
    EXPECT_EQ(read(target), "carried program");

    struct stat st {};

    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The exact mode is expected whatever the umask, because write_copy sets it with fchmod.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // One entry means that the temporary name was removed after the hard link was made.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
    // With no file at the target there is nothing to ask about.
    EXPECT_EQ(probe.calls, 0);
}

// The link points to the carried program itself, so following it would give equal digests and
// Current. Getting NotRegular shows that the link is judged before any content is read.
TEST_F(PlaceTest, ALinkIsLeftUntouchedEvenToTheSameProgram) {
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::create_symlink(carried, target);
    auto r = run();
    ASSERT_TRUE(r);
    ASSERT_TRUE(std::holds_alternative<Kept>(*r));
    EXPECT_TRUE(std::holds_alternative<Kept::NotRegular>(std::get<Kept>(*r).reason));
    EXPECT_TRUE(std::filesystem::is_symlink(target));
}

// Runs as a developer app on purpose: equal bytes must win over the release flag, which would
// otherwise give DevApp.
TEST_F(PlaceTest, TheSameBytesAreCurrentWithoutAProbe) {
    install("carried program");
    auto r = run(false);
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::holds_alternative<Current>(*r));
    EXPECT_EQ(probe.calls, 0);
}

// Each row has a target whose bytes differ from the carried program, so the outcome rests on the
// release flag, the signature and the version line.
TEST_F(PlaceTest, OutcomesForAnotherFile) {
    // note is compared only for rows with replaced false; what labels the row in failure messages.
    struct Case {
        char const* what;
        bool release;
        bool is_signed;
        std::optional<std::string> line;
        bool replaced;
        std::string note;  // when kept
    };

    // The rows also pin down details of judge: the "norvo " prefix may be missing, upper-case hex
    // passes, an equal version is replaced, and a fifth field makes the line unreadable. The
    // "developer app" row would be replaced if release were true.
    Case const cases[] = {
        {"older release", true, true, "norvo 0.1.24 0123456789ab 2026-11-30 (release)", true, ""},
        {"same version, other bytes", true, true, "0.1.25 0123456789AB 2026-11-30 (release)", true,
         ""},
        {"newer", true, true, "norvo 0.1.26 0123456789ab 2026-11-30 (release)", false,
         "~/.local/bin/norvo is a newer NORVO (0.1.26); the app leaves it as it is."},
        {"dev", true, true, "norvo 0.1.24 0123456789ab 2026-11-30 (dev)", false,
         "~/.local/bin/norvo is a developer build (0.1.24); the app leaves it as it is."},
        {"debug", true, true, "norvo 0.1.24 0123456789ab 2026-11-30 (debug)", false,
         "~/.local/bin/norvo is a developer build (0.1.24); the app leaves it as it is."},
        {"dirty", true, true, "norvo 0.1.24 0123456789ab+dirty 2026-11-30 (release)", false,
         "~/.local/bin/norvo is a developer build (0.1.24); the app leaves it as it is."},
        {"modified", true, true, "norvo 0.1.24 0123456789ab-modified 2026-11-30 (release)", false,
         "~/.local/bin/norvo is a developer build (0.1.24); the app leaves it as it is."},
        {"no line", true, true, std::nullopt, false,
         "~/.local/bin/norvo is a developer build (no version); the app leaves it as it is."},
        {"other output", true, true, "something else", false,
         "~/.local/bin/norvo is a developer build (something else); the app leaves it as it "
         "is."},
        {"fifth field", true, true, "0.1.24 0123456789ab 2026-11-30 (release) x", false,
         "~/.local/bin/norvo is a developer build (0.1.24 0123456789ab 2026-11-30 (release) x); "
         "the app leaves it as it is."},
        {"unsigned", true, false, "norvo 0.1.24 0123456789ab 2026-11-30 (release)", false,
         "~/.local/bin/norvo is not a signed NORVO release, so the app leaves it as it is."},
        {"developer app", false, true, "norvo 0.1.24 0123456789ab 2026-11-30 (release)", false,
         "This is a developer build of the app; it leaves ~/.local/bin/norvo as it is."},
    };
    for (auto const& c : cases) {
        // Each row gets its own folder and probe, so a replaced target cannot affect the next row.
        // The carried file comes from the fixture and is shared, since cli only reads it.
        TempDir d;
        auto h = d / "home";
        d.write("home/.local/bin/norvo", "someone's program");
        FakeProbe p;
        p.is_signed = c.is_signed;
        p.line = c.line;
        auto r = cli(carried, h, "0.1.25", c.release, p);
        ASSERT_TRUE(r) << c.what;
        auto const t = h / ".local/bin/norvo";
        if (c.replaced) {
            ASSERT_TRUE(std::holds_alternative<Replaced>(*r)) << c.what;
            // Replaced carries the line as the probe gave it, not a parsed version. Dereferencing
            // c.line is valid because the row without a line is a kept one.
            EXPECT_EQ(std::get<Replaced>(*r).version_line, *c.line);
            EXPECT_EQ(read(t), "carried program") << c.what;
        } else {
            ASSERT_TRUE(std::holds_alternative<Kept>(*r)) << c.what;
            EXPECT_EQ(std::get<Kept>(*r).note(), c.note) << c.what;
            EXPECT_EQ(read(t), "someone's program") << c.what;
        }
        // Holds for kept and replaced rows alike: neither may leave a temporary beside the target.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.parent_path()),
                                std::filesystem::directory_iterator()),
                  1)
            << c.what;
    }
}

// With the carried file gone, its digest already fails, so cli returns the error before it asks
// the probe or changes the target's folder.
TEST_F(PlaceTest, AFailedCopyLeavesTheTargetWholeAndNoTemporary) {
    install("someone's program");
    std::filesystem::remove(carried);
    EXPECT_FALSE(run());
    EXPECT_EQ(read(target), "someone's program");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
}

// Links planted at every name the copy could have been guessed to use: the old process-id
// names, to a file that exists and to one that does not.
TEST_F(PlaceTest, LinksPlantedAtGuessableNamesAreNeverWrittenThrough) {
    for (bool present : {false, true}) {
        SCOPED_TRACE(present ? "placing" : "replacing");
        TempDir d;
        auto h = d / "home";
        auto const t = h / ".local/bin/norvo";
        std::filesystem::create_directories(t.parent_path());
        // Without this file cli goes through place_new and its hard link; with it, through the
        // digests, the probe and the rename.
        if (present) {
            d.write("home/.local/bin/norvo", "someone's program");
        }
        auto victim = d.write("victim", "keep");
        auto const pid = std::to_string(::getpid());
        // One link leads to an existing file, where a write would change "keep"; the other
        // dangles, where an open with creation would make the file "made".
        std::filesystem::create_symlink(victim, t.parent_path() / (".norvo-app-replace-" + pid));
        std::filesystem::create_symlink(d / "made", t.parent_path() / (".norvo-app-place-" + pid));
        FakeProbe p;
        auto r = cli(carried, h, "0.1.25", true, p);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(read(t), "carried program");
        // A regular file is expected here: the program itself must be at the target, not one of
        // the planted links.
        EXPECT_FALSE(std::filesystem::is_symlink(t));
        EXPECT_EQ(read(victim), "keep");
        // symlink_status does not follow links, so anything at all created under this name would
        // be noticed.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(d / "made")));
        // The program and the two planted links: no temporary is left.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.parent_path()),
                                std::filesystem::directory_iterator()),
                  3);
    }
}

// 0.1.9 against 0.1.25 separates numeric from text order. The last four cases are false because
// the text does not parse: too few pieces, a letter, a fourth piece and a minus sign.
TEST(Older, ComparesThreeNumbers) {
    EXPECT_TRUE(older("0.1.9", "0.1.25"));
    EXPECT_TRUE(older("+0.1.24", "0.1.25"));
    EXPECT_FALSE(older("0.1.25", "0.1.25"));
    EXPECT_FALSE(older("0.2.0", "0.1.25"));
    EXPECT_FALSE(older("0.1", "0.1.25"));
    EXPECT_FALSE(older("0.1.x", "0.1.25"));
    EXPECT_FALSE(older("0.1.9.1", "0.1.25"));
    EXPECT_FALSE(older("0.1.-1", "0.1.25"));
}

// The script pads its line with blanks, so the first check also covers the trimming. Empty output
// and exit status 3 must both give no line, even though the failing script prints something.
TEST(NativeProbe, AProgramsVersionLineAndNoVerifier) {
    TempDir dir;
    auto prog =
        dir.write("norvo", "#!/bin/sh\necho '  norvo 0.1.24 0123456789ab 2026-11-30 (release)  '\n",
                  std::filesystem::perms::owner_all);
    Native native;
    EXPECT_EQ(native.version_line(prog), "norvo 0.1.24 0123456789ab 2026-11-30 (release)");
    auto silent = dir.write("silent", "#!/bin/sh\nexit 0\n", std::filesystem::perms::owner_all);
    EXPECT_FALSE(native.version_line(silent));
    auto failing =
        dir.write("failing", "#!/bin/sh\necho x; exit 3\n", std::filesystem::perms::owner_all);
    EXPECT_FALSE(native.version_line(failing));
    // Only a system without the verifier has an answer fixed in advance, so the signature check is
    // asserted just there.
    if (::access("/usr/bin/codesign", X_OK) != 0) {
        EXPECT_FALSE(native.signed_machine(prog));
    }
}

}  // namespace
}  // namespace norvo_app::place
