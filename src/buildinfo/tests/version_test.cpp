/*
 * Checks the version line in three ways: format_version on fixed values, VERSION and BUILD against
 * what the build system passed in as macros, and view() called from several threads. The tests on
 * fixed values hold for any build, while the one on BUILD branches on whether the build came from
 * git. kind_word is checked here as well.
 */
#include "buildinfo/version.hpp"

#include <barrier>
#include <gtest/gtest.h>
#include <regex.h>
#include <string>
#include <thread>
#include <vector>

#include "buildinfo/short_commit.hpp"

namespace norvo_buildinfo {
namespace {

// POSIX extended regular expressions: std::regex draws false warnings from GCC 12.
bool matches(std::string_view text, char const* pattern) {
    regex_t re;
    // After a failed regcomp there is no compiled pattern to free, hence the return before
    // regfree.
    if (::regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) {
        ADD_FAILURE() << "bad pattern " << pattern;
        return false;
    }
    // regexec reads up to a NUL, which a string_view need not have, so the text is copied into a
    // string first. The result says only whether some part matches; callers anchor with ^ and $ to
    // test the whole.
    bool found = ::regexec(&re, std::string(text).c_str(), 0, nullptr, 0) == 0;
    ::regfree(&re);
    return found;
}

TEST(Version, JoinsTheValuesWithTheDirtyMarkerBehindTheCommit) {
    BuildValues values{.version = "0.1.25",
                       .commit = "0123456789ab",
                       .dirty = false,
                       .date = "2026-12-01",
                       .profile = "release"};
    EXPECT_EQ(detail::format_version(values), "0.1.25 0123456789ab 2026-12-01 (release)");
    values.dirty = true;
    values.profile = "debug";
    EXPECT_EQ(detail::format_version(values), "0.1.25 0123456789ab-modified 2026-12-01 (debug)");
}

TEST(Version, DescribesThisBuild) {
    // The constant must agree with a fresh formatting of the same values, and fmt must print it
    // through its own formatter unchanged.
    EXPECT_EQ(VERSION.view(), detail::format_version(BUILD));
    EXPECT_EQ(fmt::format("{}", VERSION), VERSION.view());
    EXPECT_EQ(BUILD.version, NORVO_PROJECT_VERSION);
    if (NORVO_FROM_GIT) {
        EXPECT_TRUE(short_commit(BUILD.commit)) << BUILD.commit;
        EXPECT_TRUE(matches(BUILD.commit, "^[0-9a-f]{12}$")) << BUILD.commit;
    } else {
        // A build from a source tarball has no usable commit.
        EXPECT_EQ(BUILD.commit, no_commit);
        EXPECT_FALSE(BUILD.dirty);
    }
    // Holds for both kinds of build: the placeholder can never pass for a commit.
    EXPECT_FALSE(short_commit(no_commit));
    EXPECT_TRUE(matches(BUILD.date, "^[0-9]{4}-[0-9]{2}-[0-9]{2}$")) << BUILD.date;
    EXPECT_TRUE(BUILD.profile == "release" || BUILD.profile == "debug") << BUILD.profile;
}

TEST(Version, IsFormattedOnceForThreadsThatAskAtOnce) {
    constexpr int threads = 2;
    // Holds each worker until both have arrived, so that their calls to view() overlap as far as
    // possible.
    std::barrier start(threads);
    std::vector<char const*> seen(threads);
    {
        std::vector<std::jthread> workers;
        for (int i = 0; i < threads; ++i) {
            // `i` is captured by value because the loop goes on changing it. Each worker writes
            // its own element, so no lock is needed, and the jthreads join at the end of the
            // block, before `seen` is read.
            workers.emplace_back([&, i] {
                start.arrive_and_wait();
                seen[i] = VERSION.view().data();
            });
        }
    }
    // Equal addresses, not just equal text, show that there is a single string.
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], VERSION.view().data());
}

TEST(KindWord, OnlyTheReleaseProfileIsARelease) {
    struct Case {
        std::string_view profile;
        std::string_view word;
    };

    // The comparison is exact: an empty or capitalised profile is not a release.
    for (auto c : {Case{"release", "release"}, Case{"debug", "dev"}, Case{"", "dev"},
                   Case{"Release", "dev"}}) {
        SCOPED_TRACE(c.profile);
        BuildValues values{.version = "0.1.25",
                           .commit = "0123456789ab",
                           .dirty = false,
                           .date = "2026-12-19",
                           .profile = c.profile};
        EXPECT_EQ(kind_word(values), c.word);
    }
}

}  // namespace
}  // namespace norvo_buildinfo
