#include "machine/journal/search.hpp"

#include <fstream>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/testing/temp_dir.hpp"
#include "machine/journal/journal.hpp"
#include "machine/journal/sorted_json.hpp"

namespace norvo_machine::journal {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::uint64_t day_ms = 86'400'000;
constexpr std::uint64_t mar1 = 1740787200000;  // 2025-03-01T00:00:00Z

std::string call_line(std::uint64_t t, std::uint64_t call, std::string const& author,
                      std::string const& tool = "fs_read", bool sealed = false,
                      std::string const& args = R"({"path":"/Docs/Report"})") {
    return R"({"args":)" + args + R"(,"author":")" + author + R"(","call":)" +
           std::to_string(call) + R"(,"digest":"d","kind":"call","ms":1,"outcome":"ok","sealed":)" +
           (sealed ? "true" : "false") + R"(,"t":)" + std::to_string(t) + R"(,"tool":")" + tool +
           R"("})";
}

class SearchTest : public ::testing::Test {
protected:
    norvo_base::testing::TempDir tmp;
    fs::path dir = tmp / "journal";

    void day(std::uint64_t first_ms, std::vector<std::string> const& lines) {
        fs::create_directories(dir);
        std::ofstream out(dir / (day_name(first_ms) + ".jsonl"), std::ios::app);
        out << R"({"day":")" << day_name(first_ms) << R"(","v":1})"
            << "\n";
        for (auto const& l : lines) {
            out << l << "\n";
        }
    }

    static std::vector<std::uint64_t> calls(SearchAnswer const& a) {
        std::vector<std::uint64_t> out;
        for (auto const& e : a.events) {
            out.push_back(as_u64(e.get_object().if_contains("call")).value_or(0));
        }
        return out;
    }
};

Viewer const owner{.author = "owner", .see_args = true, .see_sealed = false};

TEST_F(SearchTest, WithoutAFolderFindsNothing) {
    auto a = search(dir, {}, owner, 10);
    EXPECT_TRUE(a.events.empty());
    EXPECT_FALSE(a.more);
    EXPECT_TRUE(tail(dir, 10, {}).empty());
}

TEST_F(SearchTest, AppliesItsLimitAndBoundsOldestFirst) {
    day(mar1, {call_line(mar1 + 1, 1, "owner"), call_line(mar1 + 2, 2, "owner"), "not json",
               call_line(mar1 + 3, 3, "owner")});
    day(mar1 + day_ms, {call_line(mar1 + day_ms + 1, 4, "agent:x")});

    struct Case {
        char const* name;
        Query query;
        std::size_t limit;
        std::vector<std::uint64_t> calls;
        bool more;
    };

    Case const cases[] = {
        {"every line, across days, oldest first", {}, 10, {1, 2, 3, 4}, false},
        {"a limit of 0 counts as 1", {}, 0, {4}, true},
        {"a limit equal to the matches says more", {}, 4, {1, 2, 3, 4}, true},
        {"a limit above 500 is 500", {}, 1000, {1, 2, 3, 4}, false},
        {"since drops older lines", {.since = mar1 + 2}, 10, {2, 3, 4}, false},
        {"until is exclusive and skips later days", {.until = mar1 + 3}, 10, {1, 2}, false},
        {"author is a prefix", {.author = "agent:"}, 10, {4}, false},
        {"text ignores case", {.text = "DOCS/REPORT"}, 10, {1, 2, 3, 4}, false},
        {"tool is exact", {.tool = "fs_rea"}, 10, {}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = search(dir, c.query, owner, c.limit);
        EXPECT_EQ(calls(a), c.calls);
        EXPECT_EQ(a.more, c.more);
    }
}

TEST_F(SearchTest, HidesAnotherAuthorsArgumentsAndSealedLines) {
    day(mar1, {call_line(mar1 + 1, 1, "agent:a"), call_line(mar1 + 2, 2, "agent:b"),
               call_line(mar1 + 3, 3, "agent:b", "fs_read", true)});
    Viewer b{.author = "agent:b", .see_args = false, .see_sealed = false};
    auto a = search(dir, {}, b, 10);
    ASSERT_EQ(calls(a), (std::vector<std::uint64_t>{1, 2}));
    auto const& other = a.events[0].get_object();
    EXPECT_FALSE(other.contains("args"));
    EXPECT_FALSE(other.contains("digest"));
    EXPECT_EQ(other.at("hidden"), boost::json::value(hidden_text));
    EXPECT_TRUE(a.events[1].get_object().contains("args"));
    // Removed text is never matched.
    EXPECT_EQ(calls(search(dir, {.text = "report"}, b, 10)), (std::vector<std::uint64_t>{2}));
    b.see_sealed = true;
    EXPECT_EQ(calls(search(dir, {}, b, 10)), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST_F(SearchTest, GivesTaskLinesTheAuthorOfTheCallThatStartedThem) {
    // The task_start call line follows the start line: the call ends after the task began.
    day(mar1,
        {R"({"argv":["ls"],"cwd":null,"event":"start","kind":"task","pid":5,"sealed":false,"t":)" +
             std::to_string(mar1 + 1) + R"(,"task":1})",
         R"({"author":"agent:a","call":1,"kind":"call","ms":1,"outcome":"ok","sealed":false,"t":)" +
             std::to_string(mar1 + 2) + R"(,"task":1,"tool":"task_start"})",
         R"({"code":0,"event":"end","kind":"task","signal":null,"t":)" + std::to_string(mar1 + 3) +
             R"(,"task":1})",
         R"({"code":0,"event":"end","kind":"task","signal":null,"t":)" + std::to_string(mar1 + 4) +
             R"(,"task":2})"});
    auto a = search(dir, {.kind = "task", .author = "agent:"}, owner, 10);
    ASSERT_EQ(a.events.size(), 2u);
    EXPECT_EQ(a.events[0].at("event"), "start");
    EXPECT_EQ(a.events[0].at("author"), "agent:a");
    EXPECT_EQ(a.events[1].at("event"), "end");

    Viewer stranger{.author = "agent:z", .see_args = false, .see_sealed = false};
    auto hidden = search(dir, {.kind = "task"}, stranger, 10);
    ASSERT_EQ(hidden.events.size(), 3u);
    EXPECT_FALSE(hidden.events[0].get_object().contains("argv"));
    EXPECT_EQ(hidden.events[0].at("hidden"), boost::json::value(hidden_text));
}

TEST_F(SearchTest, StopsAtTheAnswerBoundButAlwaysReturnsTheFirstEvent) {
    std::string big = R"({"path":")" + std::string(300'000, 'p') + R"("})";
    day(mar1,
        {call_line(mar1 + 1, 1, "owner"), call_line(mar1 + 2, 2, "owner", "fs_read", false, big)});
    auto a = search(dir, {}, owner, 10);
    EXPECT_EQ(calls(a), (std::vector<std::uint64_t>{2}));
    EXPECT_TRUE(a.more);
}

TEST_F(SearchTest, StopsAtTheFirstLineMoreThanASecondOlderThanSince) {
    // Out of order by less than a second is tolerated; beyond that reading ends.
    day(mar1, {call_line(mar1 + 5000, 1, "owner"), call_line(mar1 + 1, 2, "owner"),
               call_line(mar1 + 9500, 3, "owner"), call_line(mar1 + 10'000, 4, "owner")});
    EXPECT_EQ(calls(search(dir, {.since = mar1 + 9000}, owner, 10)),
              (std::vector<std::uint64_t>{3, 4}));
}

TEST_F(SearchTest, ReadsLinesLongerThanABlockWhole) {
    std::string big = R"({"path":")" + std::string(100 * 1024, 'q') + R"("})";
    day(mar1,
        {call_line(mar1 + 1, 1, "owner", "fs_read", false, big), call_line(mar1 + 2, 2, "owner")});
    auto a = search(dir, {}, owner, 10);
    ASSERT_EQ(calls(a), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(SearchTest, TailReturnsTheLastMatchingLinesAsStored) {
    std::vector<std::string> lines;
    for (std::uint64_t i = 1; i <= 1200; ++i) {
        lines.push_back(call_line(mar1 + i, i, i % 2 ? "a" : "b"));
    }
    lines.push_back("garbage");
    day(mar1, lines);
    auto last = tail(dir, 5000, {});
    EXPECT_EQ(last.size(), 1000u);
    EXPECT_EQ(last.back().at("call"), 1200);
    auto bs = tail(dir, 2, {.author = "b"});
    ASSERT_EQ(bs.size(), 2u);
    EXPECT_EQ(bs[0].at("call"), 1198);
    EXPECT_EQ(bs[1].at("call"), 1200);
    EXPECT_TRUE(bs[0].get_object().contains("args"));
    EXPECT_TRUE(tail(dir, 0, {}).empty());
}

TEST_F(SearchTest, EachLineFromEndVisitsNewestFirstWithinTheBudget) {
    day(mar1, {"a", "", "b", "c"});
    auto file = dir / (day_name(mar1) + ".jsonl");
    std::vector<std::string> seen;
    std::uint64_t budget = 1 << 20;
    EXPECT_FALSE(each_line_from_end(file, budget, [&](std::string_view l) {
        seen.emplace_back(l);
        return false;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"c", "b", "a", R"({"day":"2025-03-01","v":1})"}));
    std::uint64_t none = 0;
    EXPECT_TRUE(each_line_from_end(file, none, [](std::string_view) { return false; }));
}

TEST_F(SearchTest, EndsSinceGivesTheRecordedTaskEndsOldestFirst) {
    auto journal = Journal::with_limits(dir, std::chrono::hours(24 * 30), 1 << 30);
    journal.task_started(1, 10, true, {}, std::nullopt);
    journal.task_ended(1, std::nullopt, 9);
    journal.task_ended(2, 3, std::nullopt);
    auto ends = journal.ends_since(0);
    EXPECT_EQ(ends, (std::vector<TaskEnd>{{1, std::nullopt, 9}, {2, 3, std::nullopt}}));
    EXPECT_TRUE(journal.ends_since(journal.now_ms() + 5000).empty());
}

}  // namespace
}  // namespace norvo_machine::journal
