/*
 * Pins how three JSON files in a machine folder are read, and how two of them are written: the
 * list of exposures, the HTTP section of the ceiling, and the names reported as taken.
 * Parameterized cases put one text in a fresh folder and compare either the parsed value or the
 * exact error. A missing file reads as empty for all three, but broken content is an error for the
 * list and the ceiling, while the taken names fall back to none. The writing tests compare bytes,
 * permissions and file identity, so a change of layout shows up here.
 */
#include "base/testing/files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/temp_dir.hpp"
#include "machine/exposures/exposures_file.hpp"
#include "machine/exposures/http_ceiling.hpp"
#include "machine/exposures/status_file.hpp"

namespace norvo_machine::exposures {
namespace {

using norvo_base::testing::read_bytes;
using norvo_base::testing::TempDir;

// An empty `error` means that reading must succeed and give `list`; otherwise `list` is ignored
// and the error text must match exactly.
struct ListCase {
    std::string name;
    std::optional<std::string> text;  // none: no file
    std::vector<Exposure> list{};
    std::string error{};
};

class ReadList : public ::testing::TestWithParam<ListCase> {};

TEST_P(ReadList, ReadsTheFileOrNamesWhatIsWrong) {
    auto const& c = GetParam();
    TempDir dir;
    // Without a text the folder stays empty, which must read as an empty list and not as an error.
    if (c.text) {
        dir.write("exposures.json", *c.text);
    }
    auto list = read_list(dir.path());
    if (c.error.empty()) {
        ASSERT_TRUE(list) << list.error();
        EXPECT_EQ(*list, c.list);
    } else {
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error(), c.error);
    }
}

// Unknown keys are refused at the top level but ignored inside an entry, and an entry without
// `public` is private. 65536 is one past the largest 16-bit port. The syntax case ends at the
// bracket, the 16th character of its second line, which is the position the error names. Case
// names become test names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Exposures, ReadList,
    ::testing::Values(ListCase{"missing", std::nullopt},
                      ListCase{"empty_list", R"({"exposures": []})"},
                      ListCase{"extra_entry_key",
                               R"({"exposures": [{"name": "web", "port": 3000, "comment": "x"}]})",
                               {Exposure{.name = "web", .port = 3000}}},
                      ListCase{"public",
                               R"({"exposures": [{"name": "a", "port": 1, "public": true}]})",
                               {Exposure{.name = "a", .port = 1, .public_ = true}}},
                      ListCase{
                          "empty_object", "{}", {}, "exposures.json: missing field `exposures`"},
                      ListCase{"unknown_key",
                               R"({"exposures": [], "x": 1})",
                               {},
                               "exposures.json: unknown field `x`, expected `exposures`"},
                      ListCase{"port_too_large",
                               R"({"exposures": [{"name": "a", "port": 65536}]})",
                               {},
                               "exposures.json: invalid value: integer `65536`, expected u16"},
                      ListCase{"no_port",
                               R"({"exposures": [{"name": "a"}]})",
                               {},
                               "exposures.json: missing field `port`"},
                      ListCase{"syntax",
                               "{\n  \"exposures\": [",
                               {},
                               "exposures.json: EOF while parsing a list at line 2 column 16"},
                      ListCase{"not_utf8",
                               "{\"exposures\": [{\"name\": \"\xff\", \"port\": 1}]}",
                               {},
                               "exposures.json: stream did not contain valid UTF-8"}),
    [](auto const& info) { return info.param.name; });

TEST(WriteList, WritesTheFixedFormAndReadsBackEqual) {
    TempDir dir;
    // Two entries may share port 3000 under different names. The writer leaves out `public` when
    // it is false, and the reader fills it in again, so the round trip still compares equal.
    std::vector<Exposure> list{{.name = "web", .port = 3000, .public_ = false},
                               {.name = "api", .port = 8080, .public_ = true},
                               {.name = "3000", .port = 3000, .public_ = false}};
    ASSERT_TRUE(write_list(dir.path(), list));
    EXPECT_EQ(read_bytes(dir / "exposures.json"), R"({
  "exposures": [
    {
      "name": "web",
      "port": 3000
    },
    {
      "name": "api",
      "port": 8080,
      "public": true
    },
    {
      "name": "3000",
      "port": 3000
    }
  ]
}
)");
    // The list is readable and writable by its owner alone.
    EXPECT_EQ(norvo_base::testing::mode_of(dir / "exposures.json"), 0600);
    EXPECT_EQ(read_list(dir.path()), list);
    // Writing an empty list keeps the file and replaces the earlier entries, so nothing of the old
    // text may remain.
    ASSERT_TRUE(write_list(dir.path(), {}));
    EXPECT_EQ(read_bytes(dir / "exposures.json"), "{\n  \"exposures\": []\n}\n");
}

// The default `http` is an empty ceiling, which is what the cases without a usable section expect;
// `error` decides between the two outcomes as in the list cases.
struct HttpCase {
    std::string name;
    std::optional<std::string> text;
    HttpCeiling http{};
    std::string error{};
};

class ReadHttp : public ::testing::TestWithParam<HttpCase> {};

TEST_P(ReadHttp, ReadsTheSectionOrNamesWhatIsWrong) {
    auto const& c = GetParam();
    TempDir dir;
    if (c.text) {
        dir.write("ceiling.json", *c.text);
    }
    auto http = read_http(dir.path());
    if (c.error.empty()) {
        ASSERT_TRUE(http) << http.error();
        EXPECT_EQ(*http, c.http);
    } else {
        ASSERT_FALSE(http);
        EXPECT_EQ(http.error(), c.error);
    }
}

// Valid JSON without an `http` section, even an array or null, allows nothing and is no error.
// Keys beside the section, such as `risks`, are ignored, but an unknown key inside it is refused.
// Repeated ports count once: 80, 3000, 80 equals 80, 3000.
INSTANTIATE_TEST_SUITE_P(
    Ceiling, ReadHttp,
    ::testing::Values(
        HttpCase{"missing", std::nullopt}, HttpCase{"array", "[1]"}, HttpCase{"null", "null"},
        HttpCase{"no_section", R"({"risks": ["read"]})"},
        HttpCase{"repeats_collapse", R"({"http": {"expose": [80, 3000, 80], "public": [8080]}})",
                 HttpCeiling{.expose = {80, 3000}, .public_ = {8080}}},
        HttpCase{"unknown_key",
                 R"({"http": {"expose": [80], "other": 1}})",
                 {},
                 "ceiling.json http: unknown field `other`, expected `expose` or `public`"},
        HttpCase{
            "not_json", "{", {}, "ceiling.json: EOF while parsing an object at line 1 column 1"}),
    [](auto const& info) { return info.param.name; });

TEST(Taken, AnyFaultInTheStatusFileReadsAsNoRefusals) {
    TempDir dir;
    EXPECT_TRUE(read_taken(dir.path()).empty());
    // The first text holds a well-formed list beside an unknown key, and still none of its names
    // are used: the file counts as a whole or not at all.
    for (auto text : {R"({"taken": ["web"], "note": 1})", "{", R"({"taken": "web"})", "[]"}) {
        SCOPED_TRACE(text);
        dir.write("exposures.status.json", text);
        EXPECT_TRUE(read_taken(dir.path()).empty());
    }
    dir.write("exposures.status.json", R"({"taken": ["web", "api"]})");
    EXPECT_EQ(read_taken(dir.path()), (std::vector<std::string>{"web", "api"}));
}

TEST(Taken, WritingNoNamesClearsEarlierRefusals) {
    TempDir dir;
    ASSERT_TRUE(write_taken(dir.path(), {"web"}));
    EXPECT_EQ(read_taken(dir.path()), std::vector<std::string>{"web"});
    // An empty list must be written out, since leaving the file alone would keep "web" refused.
    ASSERT_TRUE(write_taken(dir.path(), {}));
    EXPECT_EQ(read_bytes(dir / "exposures.status.json"), "{\n  \"taken\": []\n}\n");
    EXPECT_TRUE(read_taken(dir.path()).empty());
}

TEST(Taken, TheSameNamesAgainLeaveThePrivateFileAsItIs) {
    TempDir dir;
    auto const path = dir / "exposures.status.json";
    // Replacing the file with a newly created one shows as a different inode number, which
    // comparing the text could not reveal. The check inside is EXPECT because ASSERT returns
    // without a value, which this lambda cannot do.
    auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_ino;
    };
    ASSERT_TRUE(write_taken(dir.path(), {"web"}));
    auto const first = inode();
    ASSERT_TRUE(write_taken(dir.path(), {"web"}));
    EXPECT_EQ(inode(), first);  // not replaced
    // Different names must replace the file, which also shows that the inode comparison above can
    // tell the two cases apart.
    ASSERT_TRUE(write_taken(dir.path(), {}));
    EXPECT_NE(inode(), first);
    EXPECT_EQ(read_bytes(path), "{\n  \"taken\": []\n}\n");
    // The same text in a file others may read is written again, privately.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(write_taken(dir.path(), {}));

    struct stat st {};

    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so none
    // of those may be set beyond owner read and write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace norvo_machine::exposures
