/*
 * Writes doubles as text in two layouts that share one decomposition. shortest() yields n digits
 * and a point position k; json_double and plain_decimal then place the point and the padding
 * zeros, and json_double may turn to an exponent. Both deal with infinities and NaN first, since
 * shortest() needs a finite value.
 */
#include "json/detail/number_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

namespace norvo_json::detail {

namespace {

struct Digits {
    bool negative = false;
    std::string digits;  // no leading or trailing zeros, at least one digit
    int point = 0;       // the value is 0.digits × 10^point
};

// For 1500.0 the text is "1.5e+03", which gives digits "15" and point 4, that is 0.15 × 10^4.
Digits shortest(double d) {
    std::array<char, 64> buf;
    // Without a precision, to_chars writes the fewest digits that read back exactly, which fit
    // easily in the buffer.
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
    std::string_view text(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
    Digits out;
    if (!text.empty() && text.front() == '-') {
        out.negative = true;
        text.remove_prefix(1);
    }
    auto e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    for (char c : mantissa) {
        if (c != '.') {
            out.digits += c;
        }
    }
    while (out.digits.size() > 1 && out.digits.back() == '0') {
        out.digits.pop_back();
    }
    // Scientific form has one digit before the point and `digits` has none, hence the one added.
    out.point = exponent + 1;
    if (out.digits == "0") {
        out.point = 1;
    }
    return out;
}

}  // namespace

std::string json_double(double d) {
    if (!std::isfinite(d)) {
        return "null";
    }
    Digits s = shortest(d);
    std::string out = s.negative ? "-" : "";
    int n = static_cast<int>(s.digits.size());
    int k = s.point;
    // Whole numbers of up to 16 digits: 1500.0 has n = 2 and k = 4, so two zeros are added. 1e16
    // has k = 17 and gets an exponent.
    if (n <= k && k <= 16) {
        out += s.digits;
        out.append(static_cast<std::size_t>(k - n), '0');
        out += ".0";
    } else if (0 < k && k <= 16) {
        out += s.digits.substr(0, static_cast<std::size_t>(k));
        out += '.';
        out += s.digits.substr(static_cast<std::size_t>(k));
    } else if (-5 < k && k <= 0) {
        // Small values down to k = -4: 0.00001 is written out, while 0.000001 has k = -5 and
        // becomes 1e-6.
        out += "0.";
        out.append(static_cast<std::size_t>(-k), '0');
        out += s.digits;
    } else {
        out += s.digits[0];
        if (n > 1) {
            out += '.';
            out += s.digits.substr(1);
        }
        out += 'e';
        out += std::to_string(k - 1);
    }
    return out;
}

std::string plain_decimal(double d) {
    if (std::isnan(d)) {
        return "NaN";
    }
    if (std::isinf(d)) {
        return d < 0 ? "-inf" : "inf";
    }
    Digits s = shortest(d);
    std::string out = s.negative ? "-" : "";
    int n = static_cast<int>(s.digits.size());
    int k = s.point;
    // No bound on k here, so very large or small values run to hundreds of digits.
    if (k <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-k), '0');
        out += s.digits;
    } else if (k >= n) {
        out += s.digits;
        out.append(static_cast<std::size_t>(k - n), '0');
        out += ".0";
    } else {
        out += s.digits.substr(0, static_cast<std::size_t>(k));
        out += '.';
        out += s.digits.substr(static_cast<std::size_t>(k));
    }
    return out;
}

}  // namespace norvo_json::detail
