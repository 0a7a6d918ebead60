#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "app/assets/respond.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvo_app::assets {

std::span<Entry const> test_front_table();

namespace {

TEST(EmbeddedTable, SortedByBytesWithMimeDigestAndTime) {
    auto t = test_front_table();
    std::vector<std::string_view> paths;
    for (auto const& e : t) {
        paths.push_back(e.path);
    }
    EXPECT_EQ(paths, (std::vector<std::string_view>{"B.css", "_next/static/d.js", "a.txt",
                                                    "b/c.html", "b/film.mp4", "empty.txt"}));
    std::vector<std::string_view> mimes;
    for (auto const& e : t) {
        mimes.push_back(e.mime);
        EXPECT_TRUE(e.last_modified && *e.last_modified > 0) << e.path;
        EXPECT_EQ(e.created, e.last_modified) << e.path;
    }
    EXPECT_EQ(mimes, (std::vector<std::string_view>{"text/css", "text/javascript", "text/plain",
                                                    "text/html", "video/mp4", "text/plain"}));
    auto const& abc = t[2];
    EXPECT_EQ(std::string(abc.bytes.begin(), abc.bytes.end()), "abc");
    // SHA-256 of "abc".
    std::array<unsigned char, 32> const want = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea,
                                                0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                                                0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c,
                                                0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    EXPECT_EQ(abc.sha256, want);
    EXPECT_TRUE(t[5].bytes.empty());
}

TEST(EmbeddedTable, ServesThroughRespond) {
    auto t = test_front_table();
    std::vector<std::string_view> paths;
    for (auto const& e : t) {
        paths.push_back(e.path);
    }
    auto files = Files::from(paths);
    auto r = respond(Table{t, files}, "/b/c", std::nullopt);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<p>c</p>\n");
}

TEST(EmbeddedTable, AnUnknownExtensionFailsTheBuild) {
    norvo_base::testing::TempDir dir;
    dir.write("front/a.txt", "a");
    dir.write("front/logo.bin", "b");
    auto cmd = std::string(NORVO_CMAKE) + " -DROOT=" + (dir / "front").string() +
               " -DOUTPUT=" + (dir / "out.cpp").string() + " -DNAME=t -P " NORVO_EMBED_FRONT +
               " >/dev/null 2>&1";
    int st = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.cpp"));
}

}  // namespace
}  // namespace norvo_app::assets
