/*
 * Converts between text and UTC instants. Reading is done in two stages: a tolerant parser accepts
 * the RFC 3339 variants, then `instant` writes the result back with `spell` and demands the same
 * text, so one instant has one accepted spelling.
 */
#include "update/instant.hpp"

#include <fmt/format.h>

#include "base/quoted.hpp"
#include "update/release_error.hpp"

namespace norvo_update::release {

namespace detail {

namespace {

// Reads exactly `n` ASCII digits, with no sign or space allowed; `out` has no meaning after a
// failure.
bool digits(std::string_view text, std::size_t at, std::size_t n, int& out) {
    if (at + n > text.size()) {
        return false;
    }
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::expected<Instant, std::monostate> parse_rfc3339(std::string_view t) {
    using namespace std::chrono;
    auto fail = std::unexpected(std::monostate{});
    int year, month, day, hour, minute, second;
    // The length test has to precede the fixed positions read after it. The shortest valid text
    // has 20 characters: 19 for date and time and one for "Z".
    if (!digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, month) ||
        t[7] != '-' || !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') ||
        !digits(t, 11, 2, hour) || t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' ||
        !digits(t, 17, 2, second)) {
        return fail;
    }
    year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                       std::chrono::day{static_cast<unsigned>(day)}};
    // `ok()` refuses dates such as February 30. Second 60 is let through for leap seconds and
    // carries over: 23:59:60 becomes 00:00:00 of the next day.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) {
        return fail;
    }
    std::size_t i = 19;
    nanoseconds fraction{0};
    if (i < t.size() && t[i] == '.') {
        ++i;
        std::size_t start = i;
        // The first digit is worth 100,000,000 ns, so ".25" adds 200,000,000 and 50,000,000. After
        // nine digits the scale is 0 and further digits add nothing.
        std::int64_t scale = 100'000'000;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            fraction += nanoseconds{(t[i] - '0') * scale};
            scale /= 10;
            ++i;
        }
        if (i == start) {
            return fail;
        }
    }
    if (i >= t.size()) {
        return fail;
    }
    minutes offset{0};
    if (t[i] == 'Z' || t[i] == 'z') {
        ++i;
    } else if (t[i] == '+' || t[i] == '-') {
        int oh, om;
        if (!digits(t, i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' ||
            !digits(t, i + 4, 2, om) || oh > 23 || om > 59) {
            return fail;
        }
        offset = hours{oh} + minutes{om};
        if (t[i] == '-') {
            offset = -offset;
        }
        // Skips the sign and "hh:mm", six characters.
        i += 6;
    } else {
        return fail;
    }
    if (i != t.size()) {
        return fail;
    }
    auto local = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} + fraction;
    // Local time is ahead by the offset: 12:00:00+02:00 is 10:00:00 UTC.
    return Instant{local - offset};
}

}  // namespace detail

std::string spell(Instant at) {
    using namespace std::chrono;
    // `floor` rounds down before 1970 too: half a second before the epoch gives 23:59:59 and not
    // 00:00:00.
    auto secs = floor<seconds>(at);
    auto day = floor<days>(secs);
    year_month_day ymd{day};
    hh_mm_ss hms{secs - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::expected<Instant, ReleaseError> instant(std::string_view text) {
    auto parsed = detail::parse_rfc3339(text);
    if (!parsed) {
        return std::unexpected(
            ReleaseError::field(norvo_base::quoted(text) + " is not an RFC 3339 time"));
    }
    // Refuses offsets, fractions, a small "z" and second 60, since each of them is written back
    // differently.
    if (spell(*parsed) != text) {
        return std::unexpected(ReleaseError::field(
            norvo_base::quoted(text) + " is not UTC to the second (2026-12-01T10:00:00Z)"));
    }
    return *parsed;
}

}  // namespace norvo_update::release
