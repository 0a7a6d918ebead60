/*
 * Reads date and time at fixed positions, then moves an index over the optional fraction and the
 * offset, which must finish exactly at the end of the text. Date and time fields are range-checked
 * only once all of them are read, and any failure returns nothing at once. The date then becomes a
 * day count, to which the time is added and from which the offset is subtracted.
 */
#include "base/rfc3339.hpp"

#include <cstddef>

namespace norvo_base {

namespace {

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) {
        return false;
    }
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to the given civil date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years start in March here, so that a leap day comes last: 1970-01-01 counts as year 1969,
    // with era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2 ? 1 : 0;
    std::int64_t const era = (y >= 0 ? y : y - 399) / 400;
    auto const yoe = static_cast<unsigned>(y - era * 400);
    unsigned const doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned const doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view s) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The size test must come before `s[4]`: 20 characters is the shortest complete form, ending
    // in Z, and makes the fixed indexes up to 19 valid.
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
        s[7] != '-' || !digits(s, 8, 2, day)) {
        return std::nullopt;
    }
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') {
        return std::nullopt;
    }
    if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
        !digits(s, 17, 2, second)) {
        return std::nullopt;
    }
    // The month is tested before `days_in`, which indexes its table with it.
    if (month < 1 || month > 12 || day < 1 || day > days_in(year, month) || hour > 23 ||
        minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::size_t i = 19;
    int millis = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t const first = i;
        int scale = 100;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (scale > 0) {
                // For .1239 this adds 100, 20 and 3; scale is then 0, so the 9 is only skipped.
                millis += (s[i] - '0') * scale;
                scale /= 10;
            }
            ++i;
        }
        if (i == first) {
            return std::nullopt;
        }
    }
    if (i >= s.size()) {
        return std::nullopt;  // the offset is required
    }
    int offset_minutes = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        int oh = 0, om = 0;
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
            !digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset_minutes = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) {
        return std::nullopt;
    }
    if (second == 60) {
        second = 59;  // a leap second counts as the last second of its minute
    }
    std::int64_t const days =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // For 1969-12-31T23:59:59.5Z this is -86400 + 86399 = -1, and the result -1000 + 500 = -500.
    std::int64_t const secs =
        days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
    // Years 0000 to 9999 keep this far inside the 64-bit range.
    return secs * 1000 + millis;
}

}  // namespace norvo_base
