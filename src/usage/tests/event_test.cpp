/*
 * Checks the small value types that identify events: keys, path hashes, names, sources and session
 * references, along with the rounding of times to hours. Names and sessions are validated when
 * they are made, and bad input comes back as an error value that says what was wrong. Keys depend
 * on the agent, the form of the basis and its parts, so equal input gives an equal key.
 */
#include "usage/event.hpp"

#include <gtest/gtest.h>

#include "usage/tests/support/make.hpp"

namespace norvo_usage {
namespace {

using testing::agent;
using testing::hex;

TEST(EventKey, HashesTheLengthPrefixedParts) {
    // Pins the exact bytes. The next test compares computed keys with each other, so a change of
    // prefix, order or hash could pass it and show only here.
    auto key = EventKey::make(agent("codex"), KeyBasis{KeyBasis::Request{"r1"}});
    EXPECT_EQ(hex(key.bytes()), "3d6473d7c429f121b5ce46effcafcc23");
}

TEST(EventKey, TellsFormsPartsAndAgentsApart) {
    auto a = agent("a");
    auto key = [&](KeyBasis b) { return EventKey::make(a, b); };
    // Joined without their lengths, both pairs would read "abc".
    EXPECT_NE(key({KeyBasis::Message{"ab", "c"}}), key({KeyBasis::Message{"a", "bc"}}));
    EXPECT_NE(key({KeyBasis::Sequence{"s", 7}}), key({KeyBasis::Sequence{"s", 8}}));
    EXPECT_NE(key({KeyBasis::Request{"x"}}), key({KeyBasis::Message{"x", ""}}));
    EXPECT_NE(key({KeyBasis::Request{"x"}}),
              EventKey::make(agent("b"), KeyBasis{KeyBasis::Request{"x"}}));
    EXPECT_EQ(key({KeyBasis::Sequence{"s", 7}}), key({KeyBasis::Sequence{"s", 7}}));
}

TEST(FileHash, NamesThePathNotTheContent) {
    EXPECT_NE(FileHash::of_path("/a/x.jsonl"), FileHash::of_path("/a/y.jsonl"));
    EXPECT_EQ(FileHash::of_path("/a/x.jsonl"), FileHash::of_path("/a/x.jsonl"));
}

TEST(CheckName, AcceptsLowerCaseNamesUpTo64Bytes) {
    struct Case {
        std::string text;
        bool dots;
        bool ok;
    };

    // The flag allows dots and nothing more: capitals, underscores and a leading dash fail even
    // with it set, while a leading digit passes without it.
    Case const cases[] = {
        {std::string(64, 'a'), false, true},
        {std::string(65, 'a'), false, false},
        {"", false, false},
        {"claude-code.transcript", true, true},
        {"claude-code.transcript", false, false},
        {"Upper", true, false},
        {"under_score", true, false},
        {"-lead", true, false},
        {"9lives", false, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(check_name("source", c.text, c.dots).has_value(), c.ok);
    }
    auto long_name = check_name("source", std::string(65, 'a'), false);
    EXPECT_EQ(long_name.error().name_cut, std::string(64, 'a'));
    EXPECT_EQ(check_name("reader", "", true).error().describe(),
              "Name { what: \"reader\", name: \"\" }");
}

TEST(Identities, BuildSourcesAndBoundSessions) {
    EXPECT_EQ(NORVO_MUST(SourceId::make(agent("codex"), "archived")).text(), "codex/archived");
    EXPECT_EQ(NORVO_MUST(SourceId::make(agent("codex"), "archived")).name(), "archived");
    // 256 bytes pass and 257 fail, with the length in the error. Blanks are not trimmed, so three
    // spaces don't count as empty.
    EXPECT_TRUE(SessionRef::make(std::string(256, 'S')));
    EXPECT_EQ(SessionRef::make(std::string(257, 's')).error(),
              (EventError{.kind = EventError::Kind::SessionTooLong, .len = 257}));
    EXPECT_EQ(SessionRef::make("").error().kind, EventError::Kind::EmptySession);
    EXPECT_TRUE(SessionRef::make("   "));
}

TEST(HourOf, RoundsDownToTheHour) {
    // Takes milliseconds and gives seconds: 3,599,999 ms still lies in hour 0, and 3,600,000 ms
    // starts the hour at 3600 s.
    EXPECT_EQ(hour_of(3'599'999), 0);
    EXPECT_EQ(hour_of(3'600'000), 3600);
}

}  // namespace
}  // namespace norvo_usage
