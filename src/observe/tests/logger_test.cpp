/*
 * Tests logging from the macros and the set-up functions down to the bytes of each line. Where
 * exact lines are compared, a fixed clock supplies the time. Tests that need the process-wide
 * logger call reset_for_test around their work, because install accepts only one; the others build
 * a Logger of their own. Span::open asks the process-wide filter even when the events go to a
 * separate logger, so the span line tests use both.
 */
#include "observe/logger.hpp"

#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "base/result.hpp"
#include "observe/detail/line.hpp"
#include "observe/init.hpp"
#include "observe/log.hpp"
#include "platform/sys.hpp"
#include "platform/sys_stream.hpp"

namespace norvo_observe {
namespace {

using namespace std::chrono_literals;
namespace sys = norvo_platform::sys;

// 2024-05-06T07:08:09.123456Z
constexpr auto fixed_time =
    std::chrono::system_clock::time_point{std::chrono::microseconds{1714979289123456}};

// Collects lines in a string it only refers to, so the string must outlive the logger. It needs no
// lock of its own, as Logger::event calls write under one.
class StringSink final : public Sink {
public:
    explicit StringSink(std::string& out) : out_(out) {}

    void write(std::string_view line) override { out_ += line; }

private:
    std::string& out_;
};

Clock fixed_clock() {
    return [] { return fixed_time; };
}

// The pid changes from run to run, so expected lines are pieced together around it.
std::string pid_text() { return std::to_string(sys::getpid()); }

TEST(Timestamp, IsUtcWithSixFractionalDigits) {
    using std::chrono::system_clock;
    EXPECT_EQ(detail::timestamp_text(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ(detail::timestamp_text(fixed_time), "2024-05-06T07:08:09.123456Z");
    // Nanoseconds below the microsecond are cut, not rounded.
    EXPECT_EQ(detail::timestamp_text(system_clock::time_point{} + 951782399999999999ns),
              "2000-02-28T23:59:59.999999Z");
    // This is 86400 seconds after 951782400, the start of 29 February. 2000 is a leap year, so
    // that whole day lies between this case and the one above.
    EXPECT_EQ(detail::timestamp_text(system_clock::time_point{} + 951868800s),
              "2000-03-01T00:00:00.000000Z");
}

TEST(FormatChoice, OnlyTheWordJsonInAnyCaseChoosesJson) {
    struct Case {
        std::optional<std::string> value;
        Format format;
    };

    // The last value has four bytes, as its final letter takes two in UTF-8. It passes the length
    // check in format_from and must fail on the comparison of bytes.
    Case const cases[] = {
        {"json", Format::json},       {"JSON", Format::json},       {"Json", Format::json},
        {"jSoN", Format::json},       {"jsonl", Format::text},      {" json", Format::text},
        {"json ", Format::text},      {"", Format::text},           {"text", Format::text},
        {std::nullopt, Format::text}, {"js\xc3\xb6", Format::text},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value.value_or("(absent)"));
        EXPECT_EQ(format_from(c.value), c.format);
    }
}

// Installs the process-wide logger for one test and removes it after.
class InitTest : public ::testing::Test {
protected:
    // Clears a logger that an earlier test in the same process may have left, since install would
    // refuse a second one.
    void SetUp() override { detail::reset_for_test(); }

    // Has to happen before out_ is destroyed, because the installed logger's sink refers to it.
    void TearDown() override { detail::reset_for_test(); }

    // `filter` and `format` take the place of the two environment variables; `defaults` is the
    // filter text used when `filter` is absent or does not parse.
    void init(std::optional<std::string> filter, std::optional<std::string> format,
              std::string_view defaults = "info", bool terminal = false) {
        init_with("norvo", "0.1.25", defaults,
                  InitOptions{Environment{std::move(filter), std::move(format)}, terminal,
                              std::make_unique<StringSink>(out_), fixed_clock()});
    }

    std::string out_;
};

TEST_F(InitTest, StartEventAsJsonLine) {
    // The start event is logged at debug for norvo_observe, so the filter must admit that level
    // for that target. The capitals in "JSON" check that letter case is ignored on the way through
    // the set-up too.
    init("norvo_observe=debug", "JSON");
    EXPECT_EQ(out_, R"({"timestamp":"2024-05-06T07:08:09.123456Z","level":"DEBUG","fields":)"
                    R"({"message":"start","binary":"norvo","version":"0.1.25","pid":)" +
                        pid_text() + R"(},"target":"norvo_observe"})" + "\n");
}

TEST_F(InitTest, StartEventAsTextLine) {
    // DEBUG fills the five columns of the level, so a single space comes before it. Text values
    // are quoted, the pid is a bare number.
    init("debug", std::nullopt);
    EXPECT_EQ(out_,
              "2024-05-06T07:08:09.123456Z DEBUG norvo_observe: start binary=\"norvo\" "
              "version=\"0.1.25\" pid=" +
                  pid_text() + "\n");
}

TEST_F(InitTest, DefaultInfoWritesInfoEventsButNotStart) {
    // The info default holds back the start event, which is at debug, so the expected output is
    // one line. INFO is padded to five columns, hence the two spaces before it.
    init(std::nullopt, std::nullopt);
    NORVO_INFO("norvo_machine", "service ready", {"tasks", 3});
    NORVO_DEBUG("norvo_machine", "hidden");
    EXPECT_EQ(out_, "2024-05-06T07:08:09.123456Z  INFO norvo_machine: service ready tasks=3\n");
}

TEST_F(InitTest, FilterThatDoesNotParseGivesTheDefaults) {
    // The invalid piece "loud" rejects the whole text, debug included. The default warn then
    // applies, which is why the info event is not shown.
    init("debug,loud", std::nullopt, "warn");
    NORVO_INFO("norvo_machine", "not shown");
    NORVO_WARN("norvo_machine", "shown");
    EXPECT_EQ(out_, "2024-05-06T07:08:09.123456Z  WARN norvo_machine: shown\n");
}

TEST_F(InitTest, SecondCallChangesNothing) {
    init("info", std::nullopt);
    std::string second;
    // Must have no effect while the first logger is installed. If its trace filter were taken, the
    // debug event below would be written; if its format were, the info line would be JSON.
    init_with("norvo-app", "9.9.9", "trace",
              InitOptions{Environment{"trace", "json"}, false, std::make_unique<StringSink>(second),
                          fixed_clock()});
    NORVO_DEBUG("norvo_machine", "still filtered");
    NORVO_INFO("norvo_machine", "still text");
    EXPECT_EQ(second, "");
    EXPECT_EQ(out_, "2024-05-06T07:08:09.123456Z  INFO norvo_machine: still text\n");
}

TEST_F(InitTest, FilteredEventsDoNotEvaluateTheirFields) {
    init(std::nullopt, std::nullopt);
    int evaluated = 0;
    // Counts its calls. The macro places the field list inside its `if`, so a filtered event must
    // leave the count at 0 and a written one raise it to 1.
    auto costly = [&] {
        ++evaluated;
        return std::string("value");
    };
    NORVO_DEBUG("norvo_machine", "filtered", {"v", costly()});
    EXPECT_EQ(evaluated, 0);
    NORVO_INFO("norvo_machine", "written", {"v", costly()});
    EXPECT_EQ(evaluated, 1);
}

TEST_F(InitTest, TerminalGetsColouredTextAndNeverJson) {
    init(std::nullopt, std::nullopt, "info", true);
    NORVO_WARN("norvo_store", "slow", {"ms", 20});
    // The time, the target, each colon and the equals sign are dimmed one by one, each with its
    // own reset. The padding of the level lies inside the colour, giving " WARN".
    EXPECT_EQ(out_,
              "\x1b[2m2024-05-06T07:08:09.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
              "\x1b[2mnorvo_store\x1b[0m\x1b[2m:\x1b[0m slow ms\x1b[2m=\x1b[0m20\n");

    detail::reset_for_test();
    out_.clear();
    // With json asked for, a terminal gets JSON lines too, and the Logger constructor turns colour
    // off for them, so no escape byte may appear.
    init(std::nullopt, "json", "info", true);
    NORVO_WARN("norvo_store", "slow", {"ms", 20});
    EXPECT_EQ(out_.find('\x1b'), std::string::npos);
    EXPECT_THAT(out_, ::testing::StartsWith("{\"timestamp\""));
}

TEST_F(InitTest, LiveSetUpColoursATerminalButNotAPipe) {
    // A variable set outside could change the format or filter expected below, and init_on is
    // handed no Environment to replace it.
    if (std::getenv("NORVO_LOG_FORMAT") != nullptr || std::getenv("NORVO_LOG") != nullptr) {
        GTEST_SKIP() << "the run chose its own logging";
    }

    struct Case {
        std::string name;
        bool terminal;
    };

    for (auto const& c : {Case{"pty", true}, Case{"pipe", false}}) {
        SCOPED_TRACE(c.name);
        detail::reset_for_test();
        int read_end = -1;
        int write_end = -1;
        if (c.terminal) {
            // The first descriptor is the controlling side of the pair, the second the terminal
            // itself. The logger must write to the second to find a terminal there.
            ASSERT_EQ(::openpty(&read_end, &write_end, nullptr, nullptr, nullptr), 0);
        } else {
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            read_end = fds[0];
            write_end = fds[1];
        }
        init_on(write_end, "norvo", "0.1.25", "info");
        NORVO_WARN("norvo_store", "slow", {"ms", 20});
        // Drops the logger while write_end is still open, so that no installed sink is left
        // holding a closed descriptor.
        detail::reset_for_test();
        ::close(write_end);
        std::string seen;
        char buf[4096];
        // A pipe whose write end is closed gives 0 once drained. A pty whose terminal side is
        // closed gives -1 on Linux, so the loop ends on either.
        for (ssize_t n; (n = ::read(read_end, buf, sizeof buf)) > 0;) {
            seen.append(buf, static_cast<std::size_t>(n));
        }
        ::close(read_end);
        EXPECT_NE(seen.find("slow ms"), std::string::npos) << seen;
        EXPECT_EQ(seen.find('\x1b') != std::string::npos, c.terminal) << seen;
    }
}

// Builds a logger directly, for the line formats.
struct Direct {
    explicit Direct(Format format) {
        Config c;
        c.filter = *Filter::parse("trace");
        c.format = format;
        c.sink = std::make_unique<StringSink>(out);
        c.clock = fixed_clock();
        logger = std::make_unique<Logger>(std::move(c));
    }

    // Goes straight to Logger::event, which formats without asking the filter. The default span is
    // disabled, so its data() is null and the line shows no spans.
    void event(Level level, std::string_view message, std::initializer_list<Field> fields,
               Span const& span = {}) {
        logger->event(level, "norvo_machine", message, std::span(fields.begin(), fields.size()),
                      span.data());
    }

    // Declared before logger, hence destroyed after it and after the sink that refers to this
    // string.
    std::string out;
    std::unique_ptr<Logger> logger;
};

TEST(TextLine, ShowsLevelsRightAlignedAndValuesByType) {
    Direct d(Format::text);
    // One field for each kind of value. The size is the largest 64-bit unsigned number, which must
    // keep all its digits and its sign, and the empty "later" must leave no trace in the line.
    d.event(Level::error, "failed",
            {{"error", "bad \"key\"\n"},
             {"code", -2},
             {"size", std::uint64_t{18446744073709551615u}},
             {"ok", false},
             {"ratio", 0.5},
             {"later", empty}});
    d.event(Level::trace, "t", {});
    EXPECT_EQ(
        d.out,
        "2024-05-06T07:08:09.123456Z ERROR norvo_machine: failed error=\"bad \\\"key\\\"\\n\" "
        "code=-2 size=18446744073709551615 ok=false ratio=0.5\n"
        "2024-05-06T07:08:09.123456Z TRACE norvo_machine: t\n");
}

TEST(TextLine, ShowsSpansOutermostFirstWithRecordedFields) {
    detail::reset_for_test();
    Config c;
    c.filter = *Filter::parse("trace");
    // This logger has no sink and writes nothing. It is installed so that Span::open finds a
    // filter that admits the spans, while the lines come from `d`.
    ASSERT_TRUE(install(std::make_unique<Logger>(std::move(c))));

    Direct d(Format::text);
    auto link = Span::open(Level::info, "norvo_machine", "link",
                           {{"machine", "m1"}, {"attempt", 2}, {"epoch", empty}});
    // The guard makes link the current span, which is how call, opened next, gets it as parent.
    auto entered = link.enter();
    auto call = Span::open(Level::info, "norvo_machine", "call");
    d.event(Level::info, "before welcome", {}, call);
    // Recorded after call was opened and still shown in the second line: call points to its
    // parent's data, and the fields are read when an event is formatted. epoch appears third,
    // where it was declared.
    link.record("epoch", 7);
    d.event(Level::info, "after welcome", {{"ok", true}}, call);
    EXPECT_EQ(d.out,
              "2024-05-06T07:08:09.123456Z  INFO link{machine=\"m1\" attempt=2}:call: "
              "norvo_machine: before welcome\n"
              "2024-05-06T07:08:09.123456Z  INFO link{machine=\"m1\" attempt=2 epoch=7}:call: "
              "norvo_machine: after welcome ok=true\n");
    detail::reset_for_test();
}

TEST(JsonLine, HoldsFieldsInOrderAndTheSpans) {
    detail::reset_for_test();
    Config c;
    c.filter = *Filter::parse("info");
    ASSERT_TRUE(install(std::make_unique<Logger>(std::move(c))));

    Direct d(Format::json);
    auto link = Span::open(Level::info, "norvo_machine", "link", {{"attempt", 1}});
    // The installed filter is at info, so a debug span comes back disabled even though its parent
    // is enabled.
    auto hidden = Span::open_under(link, Level::debug, "norvo_machine", "hidden");
    EXPECT_FALSE(hidden.enabled());
    auto call = Span::open_under(link, Level::info, "norvo_machine", "call", {{"tool", "ls"}});
    // The text holds a real tab. In the raw string below, \t is a backslash and a letter, the JSON
    // escape for it.
    d.event(Level::warn, "tool call", {{"ok", true}, {"ms", 5}, {"text", "a\tb"}}, call);
    d.event(Level::info, "plain", {});
    EXPECT_EQ(d.out,
              R"({"timestamp":"2024-05-06T07:08:09.123456Z","level":"WARN","fields":)"
              R"({"message":"tool call","ok":true,"ms":5,"text":"a\tb"},"target":"norvo_machine",)"
              R"("span":{"tool":"ls","name":"call"},)"
              R"("spans":[{"attempt":1,"name":"link"},{"tool":"ls","name":"call"}]})"
              "\n"
              R"({"timestamp":"2024-05-06T07:08:09.123456Z","level":"INFO","fields":)"
              R"({"message":"plain"},"target":"norvo_machine"})"
              "\n");
    detail::reset_for_test();
}

TEST(JsonLine, WritesBytesThatAreNotUtf8AsReplacementCharacters) {
    Direct d(Format::json);
    // Neither \xE9 before the end of the text nor \xFF is valid UTF-8. Each becomes EF BF BD, the
    // encoding of U+FFFD, and the line still parses as JSON.
    d.event(Level::info, "caf\xE9", {{"path", "/tmp/\xFF"}});
    EXPECT_EQ(d.out, R"({"timestamp":"2024-05-06T07:08:09.123456Z","level":"INFO","fields":)"
                     "{\"message\":\"caf\xEF\xBF\xBD\",\"path\":\"/tmp/\xEF\xBF\xBD\"},"
                     R"("target":"norvo_machine"})"
                     "\n");
    EXPECT_NO_THROW(boost::json::parse(d.out));
}

TEST(Span, EnteringNestsAndLeavingRestores) {
    detail::reset_for_test();
    Config c;
    c.filter = *Filter::parse("info");
    ASSERT_TRUE(install(std::make_unique<Logger>(std::move(c))));

    EXPECT_FALSE(Span::current().enabled());
    auto outer = Span::open(Level::info, "norvo", "outer");
    {
        auto in_outer = outer.enter();
        auto inner = Span::open(Level::info, "norvo", "inner");
        {
            auto in_inner = inner.enter();
            EXPECT_EQ(Span::current().data(), inner.data());
            // A disabled span leaves the current one in place.
            auto off = Span::open(Level::debug, "norvo", "off");
            auto in_off = off.enter();
            EXPECT_EQ(Span::current().data(), inner.data());
        }
        // in_off went first and restored nothing; in_inner then put outer back.
        EXPECT_EQ(Span::current().data(), outer.data());
        EXPECT_EQ(inner.data()->parent.get(), outer.data());
    }
    EXPECT_FALSE(Span::current().enabled());
    detail::reset_for_test();
}

// Many threads writing to one pipe through the descriptor sink: every line arrives whole.
TEST(Logger, LinesOfManyThreadsNeverInterleave) {
    auto [rd, wr] = NORVO_MUST(sys::pipe());
    std::string got;
    // Has to read while the others write: 800 lines of more than 3000 bytes are far beyond what a
    // pipe usually holds, so without a reader the writers would block and the joins below would
    // not return.
    std::thread drain([&, fd = rd.get()] { got = NORVO_MUST(sys::read_all(fd)); });
    {
        Config c;
        c.filter = *Filter::parse("info");
        c.format = Format::json;
        c.sink = std::make_unique<FdSink>(wr.get());
        Logger logger(std::move(c));
        std::string long_text(3000, 'x');
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // `t` is copied because the loop changes it while threads run. The logger and
            // long_text are shared by reference, which holds because the threads are joined before
            // either is destroyed.
            threads.emplace_back([&, t] {
                for (int i = 0; i < 100; ++i) {
                    Field fields[] = {{"thread", t}, {"i", i}, {"text", long_text}};
                    logger.event(Level::info, "norvo", "line", fields);
                }
            });
        }
        for (auto& th : threads) {
            th.join();
        }
    }
    // FdSink does not own the descriptor, so it is still open here. read_all meets the end of its
    // input only once it is closed, so this must come before the join.
    wr.reset();
    drain.join();

    std::size_t lines = 0;
    std::size_t start = 0;
    while (start < got.size()) {
        auto end = got.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        // A line broken into by another would fail to parse, or its text would not be 3000
        // characters long.
        auto v = boost::json::parse(std::string_view(got).substr(start, end - start));
        EXPECT_EQ(v.at("fields").at("text").as_string().size(), 3000u);
        ++lines;
        start = end + 1;
    }
    // Eight threads with 100 events each; a smaller count would mean lost lines.
    EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace norvo_observe
