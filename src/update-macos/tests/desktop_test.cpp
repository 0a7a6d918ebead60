#include "update-macos/desktop.hpp"

#include <functional>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace {

using namespace norvo_update_macos::desktop;
namespace fs = std::filesystem;
using norvo_base::testing::TempDir;

// Content of the placed copy. Tests that need an app with a different program write other text
// into the bundle.
std::string const carried = "#!/bin/sh\necho norvo 0.1.25\n";

/// A home folder with the placed copy, and stand-ins for the system-wide folders.
struct Machine {
    // Has to stay the first member: the paths below are initialised from it in declaration order.
    TempDir dir;
    fs::path home = dir / "home";
    fs::path placed = home / ".local/bin/norvo";
    fs::path config = home / ".config/norvo";
    SystemFolders system{.applications = dir / "Applications",
                         .launch_agents = dir / "Library/LaunchAgents"};
    norvo_platform::Facts facts;

    // Sets up the baseline that counts as a single file: a placed copy, a known home, and a config
    // folder equal to the canonical one. Tests break one of these conditions at a time.
    Machine() {
        dir.write("home/.local/bin/norvo", carried, fs::perms(0755));
        fs::create_directories(config);
        facts.home = home;
        facts.dirs.config = config;
        facts.dirs.canonical = config;
    }

    InstallKind kind(fs::path const& program) const {
        return install_kind_for(facts, program, system);
    }

    InstallKind kind() const { return kind(placed); }

    /// An app bundle carrying `program` at `folder`/norvo.app.
    fs::path app_in(fs::path const& folder, std::string const& program) {
        auto app = folder / "norvo.app";
        fs::create_directories(app / "Contents/Helpers");
        // The directory helper takes paths relative to its own root, so the absolute bundle path
        // is converted first.
        dir.write(fs::relative(app / "Contents/Helpers/norvo", dir.path()), program);
        return app;
    }
};

// Returns the whole variant rather than a Deferred, so that EXPECT_EQ compares two values of the
// same type.
InstallKind deferred(std::string_view s) { return Deferred{std::string(s)}; }

TEST(InstallKind, PreconditionsLeaveTheLayoutUnknown) {
    // Each entry spoils exactly one fact of an otherwise good Machine, so a failure points at the
    // one precondition that was not honoured.
    std::vector<std::pair<std::string, std::function<void(norvo_platform::Facts&)>>> const cases = {
        {"started through sudo",
         [](auto& f) { f.invoking = norvo_platform::Invoking::user("ann"); }},
        {"plain root", [](auto& f) { f.invoking = norvo_platform::Invoking::plain_root(); }},
        {"no home", [](auto& f) { f.home.reset(); }},
        {"no canonical config", [](auto& f) { f.dirs.canonical.reset(); }},
        {"another config folder", [](auto& f) { f.dirs.config = "/elsewhere"; }},
    };
    for (auto const& [name, change] : cases) {
        SCOPED_TRACE(name);
        Machine m;
        change(m.facts);
        EXPECT_EQ(m.kind(), deferred(layout_unknown));
    }
    // A trailing slash must not count as another config folder. Comparing the two as
    // std::filesystem paths would find them unequal, since the slash adds an empty last element.
    Machine same;
    same.facts.dirs.config = same.config.string() + "/";
    EXPECT_EQ(same.kind(), InstallKind{SingleFile{}});
}

TEST(InstallKind, ProgramsInsideAnAppAreForeignBeforeAnythingIsRead) {
    Machine m;
    // The files need not exist, so the answer comes from the path text. The entries cover a bundle
    // higher up the path, an upper-case suffix, and a bundle name as the last element.
    for (auto const* p :
         {"/Applications/norvo.app/Contents/Helpers/norvo", "/x/Other.APP/norvo", "/x/y.app"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(m.kind(p), deferred(layout_foreign));
    }
    // ".app" alone has nothing before its dot.
    EXPECT_EQ(m.kind("/x/.app/norvo"), deferred(layout_unknown));
}

TEST(InstallKind, OnlyThePlacedCopyByItsRealPathGoesOn) {
    {
        // The same content in another place is not enough, and a path that does not exist gives
        // the same answer instead of an error.
        Machine m;
        m.dir.script("opt/bin/norvo", carried);
        EXPECT_EQ(m.kind(m.dir / "opt/bin/norvo"), deferred(layout_unknown));
        EXPECT_EQ(m.kind(m.dir / "missing/norvo"), deferred(layout_unknown));
    }
    {
        // The placed copy is a link to a file outside any app.
        Machine m;
        fs::remove(m.placed);
        auto target = m.dir.script("opt/norvo", carried);
        fs::create_symlink(target, m.placed);
        EXPECT_EQ(m.kind(), deferred(layout_unknown));
    }
    {
        // A link into an app: the resolved path is tested first.
        Machine m;
        fs::remove(m.placed);
        auto app = m.app_in(m.system.applications, carried);
        fs::create_symlink(app / "Contents/Helpers/norvo", m.placed);
        EXPECT_EQ(m.kind(), deferred(layout_foreign));
    }
    {
        // The placed copy reached through a linked folder is not the program as given.
        Machine m;
        // A link in the folder part still leads to the placed copy, but a link as the last element
        // is not accepted, although both end at the same file.
        fs::create_directory_symlink(m.home / ".local/bin", m.dir / "bin-link");
        EXPECT_EQ(m.kind(m.dir / "bin-link/norvo"), InstallKind{SingleFile{}});
        fs::create_symlink(m.placed, m.dir / "norvo-link");
        EXPECT_EQ(m.kind(m.dir / "norvo-link"), deferred(layout_unknown));
    }
}

TEST(InstallKind, TheAppWhoseCarriedProgramMatchesWins) {
    Machine m;
    // The home app carries 0.1.24 and the placed copy 0.1.25, so the search must go past this
    // bundle and find the system one.
    m.app_in(m.home / "Applications", "#!/bin/sh\necho norvo 0.1.24\n");
    auto system_app = m.app_in(m.system.applications, carried);
    EXPECT_EQ(m.kind(), InstallKind{DesktopApp{system_app}});
    EXPECT_EQ(guard_single_file_for(m.facts, m.placed, m.system), std::string(single_file_refusal));

    // Overwrites the program in the home bundle. Both apps now match, which shows that the home
    // folder takes precedence over the system one.
    auto home_app = m.app_in(m.home / "Applications", carried);
    EXPECT_EQ(m.kind(), InstallKind{DesktopApp{home_app}});
}

TEST(InstallKind, TracesOfAnAppDeferTheUpdate) {
    struct Case {
        std::string name;
        std::function<void(Machine&)> arrange;
        InstallKind want;
    };

    // Existence and name alone decide these cases: the plists are empty, one socket is a plain
    // file and the other a dangling link. Names match regardless of case, as NORVO.APP and
    // Example.Norvo.Helper.plist show. An app bundle that does not match gives a different
    // sentence from an agent or socket.
    std::vector<Case> const cases = {
        {"nothing else", [](Machine&) {}, SingleFile{}},
        {"an app carrying another program",
         [](Machine& m) { m.app_in(m.home / "Applications", "other"); },
         deferred(copy_not_the_apps)},
        {"an upper-case bundle name",
         [](Machine& m) { fs::create_directories(m.system.applications / "NORVO.APP"); },
         deferred(copy_not_the_apps)},
        {"a kept bundle",
         [](Machine& m) { fs::create_directories(m.home / "Applications/norvo.app.prev"); },
         deferred(copy_not_the_apps)},
        {"an unrelated app",
         [](Machine& m) { fs::create_directories(m.system.applications / "Other.app"); },
         SingleFile{}},
        {"an app agent",
         [](Machine& m) {
             m.dir.write("home/Library/LaunchAgents/example.norvo.menubar.plist", "");
         },
         deferred(layout_foreign)},
        {"a system helper agent",
         [](Machine& m) { m.dir.write("Library/LaunchAgents/Example.Norvo.Helper.plist", ""); },
         deferred(layout_foreign)},
        {"the helper socket", [](Machine& m) { m.dir.write("home/.config/norvo/helper.sock", ""); },
         deferred(layout_foreign)},
        {"a dangling app socket",
         [](Machine& m) { fs::create_symlink(m.dir / "gone", m.config / "app.sock"); },
         deferred(layout_foreign)},
        {"a dangling link for the applications folder",
         [](Machine& m) { fs::create_symlink(m.dir / "gone", m.home / "Applications"); },
         deferred(layout_unknown)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        c.arrange(m);
        EXPECT_EQ(m.kind(), c.want);
        // The guard must repeat the sentence of a deferred kind word for word, and return nothing
        // when the single file may be updated.
        auto guard = guard_single_file_for(m.facts, m.placed, m.system);
        if (auto const* d = std::get_if<Deferred>(&c.want)) {
            EXPECT_EQ(guard, d->sentence);
        } else {
            EXPECT_EQ(guard, std::nullopt);
        }
    }
}

TEST(InstallKind, PresentAndDirectoryContains) {
    TempDir dir;
    EXPECT_EQ(present(dir / "missing"), false);
    // The link itself counts as present even though its target is missing.
    fs::create_symlink(dir / "missing", dir / "dangling");
    EXPECT_EQ(present(dir / "dangling"), true);
    dir.write("file", "");
    // Looking below a regular file fails with something other than "not found", so it must surface
    // as an error and not as false.
    EXPECT_EQ(present(dir / "file/below"), std::unexpected(std::string(layout_unknown)));

    std::string_view const names[] = {"norvo.app"};
    // A missing folder simply contains nothing, while a dangling link or a plain file in its place
    // is an error, because its contents cannot be known.
    EXPECT_EQ(directory_contains(dir / "missing", names), false);
    EXPECT_EQ(directory_contains(dir / "dangling", names),
              std::unexpected(std::string(layout_unknown)));
    EXPECT_EQ(directory_contains(dir / "file", names),
              std::unexpected(std::string(layout_unknown)));
    EXPECT_EQ(directory_contains(dir.path(), names), false);
    // The wanted name is norvo.app, so this match holds only if case is ignored.
    fs::create_directories(dir / "Norvo.App");
    EXPECT_EQ(directory_contains(dir.path(), names), true);
}

}  // namespace
