/*
 * Tests replacing a file by way of a temporary file in the same folder that is renamed over the
 * target. Each test works on real files in its own temporary folder, and checks both the result
 * and the names left behind, since a stray temporary file would show up there. The `fault` option
 * is called with each step: an errno from it makes that step fail, and 0 lets it run, so the same
 * hook serves to inject failures and to record the order of steps. The last tests cover the
 * temporary files themselves: how they are created and how their names are recognised.
 */
#include "platform/replace_file.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvo_platform {
namespace {

using norvo_base::testing::mode_of;
using norvo_base::testing::names_in;
using norvo_base::testing::read_bytes;
using norvo_base::testing::TempDir;

void put(std::filesystem::path const& path, std::string const& text) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the text can be read back as soon as `put` returns.
    std::ofstream(path, std::ios::binary) << text;
}

TEST(ReplaceFile, ReplacesTheContentWithTheModeAskedForWhateverTheUmask) {
    TempDir dir;
    auto const target = dir / "status.json";
    put(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    // Under this umask a file created with 0644 gets only 0600 (0644 & ~0077), so the 0644
    // expected below has to come from setting the mode explicitly. The umask belongs to the whole
    // process, so it is put back before the first assertion that could leave the test early.
    auto const old_mask = ::umask(0077);
    auto r = replace_file(target, "new", {.mode = 0644});
    ::umask(old_mask);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read_bytes(target), "new");
    EXPECT_EQ(mode_of(target), 0644);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"status.json"});
    // Without options the mode is 0600, although the file being replaced has 0644 by now: the old
    // file's mode is not carried over.
    ASSERT_TRUE(replace_file(target, "private"));
    EXPECT_EQ(mode_of(target), 0600);
}

TEST(ReplaceFile, ALinkAtTheTargetIsReplacedAndItsTargetLeftAlone) {
    TempDir dir;
    put(dir / "victim", "precious");
    std::filesystem::create_symlink(dir / "victim", dir / "control.pause");
    // This link points at a name that does not exist. Writing through it would create
    // `made-by-us`, which is how the test would notice that the link was followed.
    std::filesystem::create_symlink(dir / "made-by-us", dir / "dangling");
    ASSERT_TRUE(replace_file(dir / "control.pause", "paused\n"));
    ASSERT_TRUE(replace_file(dir / "dangling", "x"));
    EXPECT_EQ(read_bytes(dir / "victim"), "precious");
    EXPECT_FALSE(std::filesystem::exists(dir / "made-by-us"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "control.pause"));
    EXPECT_EQ(read_bytes(dir / "control.pause"), "paused\n");
}

TEST(ReplaceFile, TemporaryNamesAreRandomAndLinksPlantedAtGuessableOnesAreNotFollowed) {
    TempDir dir;
    put(dir / "victim", "precious");
    // The names older writers used: "{name}.{pid}.{n}.tmp", "{name}.{pid}.tmp".
    auto const pid = std::to_string(::getpid());
    std::vector<std::string> planted{"status.json." + pid + ".tmp", ".status.json.tmp-" + pid};
    // With the two names above this makes 52 planted links, all leading to `victim`; opening any
    // of them for writing without care would change its content.
    for (int n = 1; n <= 50; ++n) {
        planted.push_back("status.json." + pid + "." + std::to_string(n) + ".tmp");
    }
    for (auto const& name : planted) {
        std::filesystem::create_symlink(dir / "victim", dir / name);
    }
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(replace_file(dir / "status.json", "{}"));
    }
    EXPECT_EQ(read_bytes(dir / "victim"), "precious");
    // A planted link that was itself renamed into place would leave `status.json` as a link.
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "status.json"));
    // The two extra entries are `victim` and `status.json`: 52 + 2 = 54. A temporary file left by
    // any of the five replacements would raise the count.
    EXPECT_EQ(names_in(dir.path()).size(), planted.size() + 2);
}

TEST(ReplaceFile, AFailureAtEachStepLeavesTheOldFileOrTheWholeNewOneAndNoTemporaryFile) {
    for (auto step : {ReplaceStep::create_temp, ReplaceStep::set_mode, ReplaceStep::write,
                      ReplaceStep::flush, ReplaceStep::rename, ReplaceStep::flush_folder}) {
        SCOPED_TRACE(std::string(to_string(step)));
        // A new folder for each step, so that what one failure leaves cannot hide or cause
        // another.
        TempDir dir;
        auto const target = dir / "machine.json";
        put(target, "old");
        ReplaceOptions options;
        // Only the chosen step fails; the steps before it really run, so there is something to
        // clean up.
        options.fault = [step](ReplaceStep s) { return s == step ? ENOSPC : 0; };
        auto r = replace_file(target, "new", options);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().step, step);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"machine.json"});
        // Flushing the folder comes after the rename, so this is the one failure at which the new
        // content is already in place. The error says so through `in_place()`, and its message
        // speaks of a saved file instead of a failed one.
        if (step == ReplaceStep::flush_folder) {
            EXPECT_TRUE(r.error().in_place());
            EXPECT_EQ(read_bytes(target), "new");
            EXPECT_EQ(r.error().message(),
                      "saved " + target.string() +
                          ", but its folder could not be flushed, so the new content may not "
                          "survive a power cut: fsync: No space left on device (os error "
                          "28)");
        } else {
            EXPECT_FALSE(r.error().in_place());
            EXPECT_EQ(read_bytes(target), "old");
            EXPECT_TRUE(r.error().message().starts_with(target.string() + ": "))
                << r.error().message();
        }
    }
}

TEST(ReplaceFile, WithoutDurabilityNothingIsFlushed) {
    TempDir dir;
    std::vector<ReplaceStep> steps;
    ReplaceOptions options{.durable = false};
    // Returning 0 lets each step go ahead, so the hook only records.
    options.fault = [&](ReplaceStep s) {
        steps.push_back(s);
        return 0;
    };
    ASSERT_TRUE(replace_file(dir / "status.json", "{}", options));
    // The comparison is exact, order included: neither `flush` nor `flush_folder` is even offered
    // to the hook, and the mode is set before any content is written.
    EXPECT_EQ(steps, (std::vector{ReplaceStep::create_temp, ReplaceStep::set_mode,
                                  ReplaceStep::write, ReplaceStep::rename}));
}

TEST(ReplaceFile, AMissingFolderNamesTheTarget) {
    TempDir dir;
    auto r = replace_file(dir / "gone" / "x.json", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, ReplaceStep::create_temp);
    EXPECT_EQ(r.error().error.code, ENOENT);
    // The message starts with the path the caller gave, not with the temporary name that could not
    // be created.
    EXPECT_TRUE(r.error().message().starts_with((dir / "gone" / "x.json").string() + ": "));
}

TEST(CreateTemporaryBeside, MakesANewFileOfTheTemporaryFormAndLeavesTheTargetAlone) {
    TempDir dir;
    auto target = dir / "norvo";
    put(target, "old");
    auto a = create_temporary_beside(target, 0600);
    ASSERT_TRUE(a) << a.error().message();
    // The first temporary file still exists here, so the second call has to find another name
    // beside the same target.
    auto b = create_temporary_beside(target, 0600);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_NE(a->path, b->path);
    EXPECT_EQ(a->path.parent_path(), dir.path());
    EXPECT_TRUE(is_replace_temporary(a->path.filename().string(), "norvo"));
    // The mask keeps only the bits for group and others, so this checks that nobody but the owner
    // has access.
    EXPECT_EQ(mode_of(a->path) & 0077, 0);
    ASSERT_TRUE(sys::write_all(a->fd.get(), std::string_view("new")));
    EXPECT_EQ(read_bytes(a->path), "new");
    EXPECT_EQ(read_bytes(target), "old");

    // A path ending in `..` names no file, so there is no name to build a temporary one from.
    auto bad = create_temporary_beside(dir / "..", 0600);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, EINVAL);
}

TEST(ReplaceFile, KnowsItsOwnTemporaryNames) {
    struct Case {
        std::string name;
        bool temporary;
    };

    // The accepted form is a dot, the target's name, a dot, 16 hexadecimal digits and `.tmp`. The
    // rejected names each break one part: no leading dot, a `g` among the digits, 15 digits, a
    // different target (`machine.json.lock`), no `.tmp`.
    std::vector<Case> cases{
        {".machine.json.0123456789abcdef.tmp", true},
        {"machine.json.0123456789abcdef.tmp", false},
        {".machine.json.0123456789abcdeg.tmp", false},
        {".machine.json.0123456789abcde.tmp", false},
        {".machine.json.lock.0123456789abcdef.tmp", false},
        {".machine.json.0123456789abcdef", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_replace_temporary(c.name, "machine.json"), c.temporary);
    }
}

}  // namespace
}  // namespace norvo_platform
