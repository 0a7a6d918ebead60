/*
 * Checks how Filter reads directives and decides on events. Strict parse refuses a text with any
 * invalid piece, parse_lenient drops such pieces, and choose falls back to its default text. The
 * longer tests walk a table, with SCOPED_TRACE naming the row that failed.
 */
#include "observe/filter.hpp"

#include <gtest/gtest.h>

namespace norvo_observe {
namespace {

// One row of the table. In {"warn", info, "norvo_machine", false}, info is 2 and warn is 3, so the
// event is below the filter and must be refused.
struct EnabledCase {
    char const* directives;
    Level level;
    char const* target;
    bool enabled;
};

TEST(Filter, DirectivesDecideWhichEventsPass) {
    using enum Level;
    // A directive covers its target and what lies below it after "::", so norvo_observe=debug
    // reaches norvo_observe::detail but not norvo_observer, which merely begins with the same
    // letters. Blanks around a piece are ignored.
    EnabledCase const cases[] = {
        {"info", info, "norvo", true},
        {"info", debug, "norvo", false},
        {"INFO", info, "norvo", true},
        {"warn", info, "norvo_machine", false},
        {"warn", error, "norvo_machine", true},
        {"off", error, "norvo", false},
        {"info,norvo_observe=debug", debug, "norvo_observe", true},
        {"info,norvo_observe=debug", debug, "norvo_observe::detail", true},
        {"info,norvo_observe=debug", debug, "norvo_observer", false},
        {"info,norvo_observe=debug", debug, "norvo_store", false},
        {"info,norvo_observe=debug", info, "norvo_store", true},
        // Without a bare level, targets no directive covers get nothing.
        {"norvo_store=trace", trace, "norvo_store", true},
        {"norvo_store=trace", error, "norvo_machine", false},
        // The longest matching target wins, whatever the order.
        {"norvo_machine::tls=error,norvo_machine=debug", info, "norvo_machine::tls", false},
        {"norvo_machine::tls=error,norvo_machine=debug", info, "norvo_machine::link", true},
        {"norvo_machine=debug,norvo_machine::tls=error", warn, "norvo_machine::tls", false},
        // Among equals, the last one.
        {"debug,warn", info, "norvo", false},
        {"a=debug,a=warn", info, "a", false},
        {"norvo_store=off,trace", error, "norvo_store", false},
        {"norvo_store=off,trace", trace, "norvo_machine", true},
        {" debug , x=trace ", trace, "x", true},
        {" debug , x=trace ", trace, "y", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.directives << " / " << c.target << " at " << static_cast<int>(c.level));
        auto f = Filter::parse(c.directives);
        // Ends the test on a refused text, because the next line dereferences f.
        ASSERT_TRUE(f);
        EXPECT_EQ(f->enabled(c.level, c.target), c.enabled);
    }
}

TEST(Filter, StrictParseRefusesTextWithAnyInvalidPiece) {
    // Among these are a missing target, a missing level, a bracket or a space in the name, bytes
    // outside ASCII and a second equals sign. A text without any directive, "" or " , ,", is
    // refused as well.
    char const* const invalid[] = {
        "verbose",
        "info,loud",
        "=debug",
        "norvo=",
        "norvo=loud",
        "norvo[call]=debug",
        "norvo store=debug",
        "n\xc3\xb6rvo=debug",
        "\xff",
        "norvo=debug=info",
        "",
        " , ,",
    };
    for (auto const* text : invalid) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Filter::parse(text));
    }
}

TEST(Filter, LenientParseSkipsInvalidPieces) {
    // Of the five pieces, "loud", the empty one and "x=" are dropped. That leaves
    // norvo_store=debug and info, hence the size of 2 below.
    auto f = Filter::parse_lenient("loud,,norvo_store=debug,x=,info");
    EXPECT_TRUE(f.enabled(Level::debug, "norvo_store"));
    EXPECT_TRUE(f.enabled(Level::info, "norvo_machine"));
    EXPECT_FALSE(f.enabled(Level::debug, "norvo_machine"));
    EXPECT_EQ(f.directives().size(), 2u);

    auto nothing = Filter::parse_lenient("loud");
    EXPECT_FALSE(nothing.enabled(Level::error, "norvo"));
    EXPECT_EQ(nothing.most_verbose(), LevelFilter::off);
}

TEST(Filter, EnvironmentWinsOnlyWhenItParses) {
    struct Case {
        std::optional<std::string> environment;
        bool debug_enabled;
    };

    // The default is info, so debug passes only where the environment's text is taken.
    // "debug,loud" is refused as a whole and does not count as debug.
    Case const cases[] = {
        {std::nullopt, false}, {"debug", true},       {"norvo=debug", true}, {"", false},
        {"loud", false},       {"debug,loud", false}, {"\xff\xfe", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.environment.value_or("(absent)"));
        auto f = Filter::choose(c.environment, "info");
        EXPECT_EQ(f.enabled(Level::debug, "norvo"), c.debug_enabled);
        EXPECT_TRUE(f.enabled(Level::info, "norvo"));
    }
}

TEST(Filter, MostVerboseIsTheLowestLevelOfAnyDirective) {
    // The lowest level counts even when it belongs to a single target. Were warn reported here,
    // the first comparison in enabled() would reject norvo_store's trace events before the filter
    // saw them.
    EXPECT_EQ(Filter::parse("warn,norvo_store=trace")->most_verbose(), LevelFilter::trace);
    EXPECT_EQ(Filter::parse("error")->most_verbose(), LevelFilter::error);
    EXPECT_EQ(Filter().most_verbose(), LevelFilter::off);
}

}  // namespace
}  // namespace norvo_observe
