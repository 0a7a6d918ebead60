/*
 * Checks a table of RFC 3339 texts against the milliseconds since 1970 that they should parse to,
 * or against no value for texts to be refused.
 */
#include "base/rfc3339.hpp"

#include <gtest/gtest.h>

namespace norvo_base {
namespace {

struct Case {
    char const* text;
    std::optional<std::int64_t> ms;
};

TEST(Rfc3339, AppliesTheOffsetAndDropsDigitsBelowTheMillisecond) {
    // 12:00:00.1239+02:00 is 10:00 UTC, 1714557600 s, and .1239 gives 123 ms without rounding. A
    // second of 60 counts as 59, and a negative offset adds: 00:00-00:30 is 00:30 UTC.
    Case const cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59Z", -1000},
        {"2024-05-01T12:00:00.1239+02:00", 1714557600123},
        {"2024-01-01T00:00:00.1239+01:00", 1704063600123},
        {"2025-01-01T00:00:00.9999Z", 1735689600999},
        {"2025-01-01T01:00:00+01:00", 1735689600000},
        {"2024-02-29T00:00:00-00:30", 1709166600000},
        {"2024-05-01t12:00:00z", 1714564800000},
        {"2024-05-01 12:00:00Z", 1714564800000},
        {"2016-12-31T23:59:60Z", 1483228799000},
        {"2024-05-01T12:00:00", std::nullopt},
        {"2024-05-01T12:00:00.Z", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01T12:00:00+0200", std::nullopt},
        {"2024-05-01T12:00:00Zjunk", std::nullopt},
        {"not a date", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_rfc3339_millis(c.text), c.ms);
    }
}

}  // namespace
}  // namespace norvo_base
