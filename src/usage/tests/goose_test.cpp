/*
 * Puts single database rows through DbReader and checks the events they give. run() makes a fresh
 * reader for each row, so no case depends on an earlier one. A row's counts can be negative or
 * disagree with each other, and its time can be out of range, so the cases show which rows are
 * dropped and which are still counted.
 */
#include "usage/goose.hpp"

#include <gtest/gtest.h>
#include <limits>

#include "usage/tests/support/make.hpp"

namespace norvo_usage::goose {
namespace {

using testing::agent;

Reading run(Row const& row) {
    DbReader r(agent("goose"), testing::source("goose", "db"));
    r.row(row);
    return std::move(r).finish();
}

TEST(GooseReader, TurnsARowIntoARequest) {
    auto r = run(Row{.id = 42,
                     .session_id = "s",
                     .created_timestamp = 5,
                     .model = "m",
                     .input_tokens = 100,
                     .output_tokens = 7,
                     .cache_read_tokens = 30,
                     .cache_write_tokens = 20,
                     .working_dir = "",
                     .provider_name = "p"});
    ASSERT_EQ(r.events.size(), 1u);
    auto const& e = r.events[0];
    // The row holds seconds and the event milliseconds, so 5 becomes 5000.
    EXPECT_EQ(e.at, 5000);
    // The row's input includes both cache counts: 100 - 30 - 20 = 50.
    EXPECT_EQ(e.tokens,
              (Tokens{.input_uncached = 50, .cache_read = 30, .cache_write = 20, .output = 7}));
    EXPECT_FALSE(e.provenance.degraded);
    // An empty directory is kept as an empty project, not treated as absent.
    EXPECT_EQ(e.project, "");
    EXPECT_EQ(e.key, EventKey::make(agent("goose"), KeyBasis{KeyBasis::Message{"s", "42"}}));
}

TEST(GooseReader, IgnoresRowsWithoutTokensOrUsableTime) {
    // The last second that fits after the factor of 1000: 9223372036854775 becomes
    // 9223372036854775000, and one second more would pass the int64 maximum of
    // 9223372036854775807.
    constexpr std::int64_t max_secs = std::numeric_limits<std::int64_t>::max() / 1000;

    struct Case {
        char const* name;
        Row row;
        std::size_t events;
    };

    Case const cases[] = {
        {"no counts",
         Row{.id = 1,
             .session_id = "s",
             .created_timestamp = 1,
             .input_tokens = 0,
             .output_tokens = -3},
         0},
        {"largest time",
         Row{.id = 1, .session_id = "s", .created_timestamp = max_secs, .output_tokens = 1}, 1},
        {"overflowing time",
         Row{.id = 1, .session_id = "s", .created_timestamp = max_secs + 1, .output_tokens = 1}, 0},
        {"negative time",
         Row{.id = 1, .session_id = "s", .created_timestamp = -1, .output_tokens = 1}, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.row).events.size(), c.events);
    }
    // With 30 cached tokens against 10 of input, the uncached part stops at 0, and the row is
    // counted but marked degraded. Its empty session is left off the event yet enters the key as
    // empty text, next to the negative id as "-7".
    auto degraded = run(Row{.id = -7,
                            .session_id = "",
                            .created_timestamp = 1,
                            .input_tokens = 10,
                            .cache_read_tokens = 30});
    ASSERT_EQ(degraded.events.size(), 1u);
    EXPECT_TRUE(degraded.events[0].provenance.degraded);
    EXPECT_EQ(degraded.events[0].tokens.input_uncached, 0u);
    EXPECT_FALSE(degraded.events[0].session);
    EXPECT_EQ(degraded.events[0].key,
              EventKey::make(agent("goose"), KeyBasis{KeyBasis::Message{"", "-7"}}));
}

}  // namespace
}  // namespace norvo_usage::goose
