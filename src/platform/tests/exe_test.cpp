/*
 * Checks the search for the application bundle around a path, and how Exe combines a reported path
 * with its resolved form. A table drives find_bundle; the two tests after it show that Exe::from
 * searches the resolved path and falls back to the reported one when there is none.
 */
#include "platform/exe.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace norvo_platform {
namespace {

struct BundleCase {
    std::string path;
    std::optional<std::string> bundle;
};

TEST(FindBundleTest, TakesTheNearestComponentWithTheAppExtension) {
    // Where bundles are nested, the innermost wins. A component needs some text before its final
    // `.app`: `b..app` has `b.` and counts, while `.app` alone does not.
    BundleCase const cases[] = {
        {"/Applications/norvo.app/Contents/MacOS/norvo", "/Applications/norvo.app"},
        {"/Applications/norvo.app/Contents/Helpers/norvo", "/Applications/norvo.app"},
        {"/Applications/norvo.app", "/Applications/norvo.app"},  // the path itself counts
        {"/a/Outer.app/Contents/Inner.app/Contents/MacOS/x", "/a/Outer.app/Contents/Inner.app"},
        {"/a/my.tool.app/x", "/a/my.tool.app"},
        {"/a/b..app/x", "/a/b..app"},
        {"/Applications/Tool.APP/Contents/MacOS/tool", std::nullopt},  // case matters
        {"/a/.app/x", std::nullopt},                                   // a leading dot only
        {"/a/norvo.app.bak/x", std::nullopt},
        {"/a/app/x", std::nullopt},
        {"/usr/local/bin/norvo", std::nullopt},
        {"/", std::nullopt},
        {"relative.app/bin/x", "relative.app"},
        {"", std::nullopt},
    };
    for (auto const& c : cases) {
        // The cases share one test body, so the path is added to failure messages to tell them
        // apart.
        SCOPED_TRACE(c.path);
        auto const bundle = find_bundle(c.path);
        if (c.bundle) {
            ASSERT_TRUE(bundle);
            EXPECT_EQ(bundle->native(), *c.bundle);
        } else {
            EXPECT_FALSE(bundle) << *bundle;
        }
    }
}

TEST(ExeTest, FailedResolutionKeepsTheReportedPath) {
    auto exe = Exe::from("/x/A.app/bin/a", std::nullopt);
    EXPECT_EQ(exe.resolved, "/x/A.app/bin/a");
    EXPECT_EQ(exe.bundle, std::filesystem::path("/x/A.app"));
}

TEST(ExeTest, BundleComesFromTheResolvedPath) {
    // The reported path has no `.app` component, so the bundle can only come from the second
    // argument.
    auto exe = Exe::from("/usr/bin/a", "/opt/A.app/Contents/MacOS/a");
    EXPECT_EQ(exe.path, "/usr/bin/a");
    EXPECT_EQ(exe.bundle, std::filesystem::path("/opt/A.app"));
}

}  // namespace
}  // namespace norvo_platform
