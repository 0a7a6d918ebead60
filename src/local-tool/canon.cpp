/*
 * Turns a JSON value into one fixed text and hashes it, so that values differing only in member
 * order give the same digest. write walks the value recursively and appends to a string, sorting
 * object keys at each level and adding no white space; sha256 hashes that text. Any change to the
 * bytes written here changes the digests of the values affected. hex and unhex convert between
 * bytes and their text form.
 */
#include "local-tool/canon.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <openssl/sha.h>
#include <vector>

namespace norvo_local_tool::canon {

namespace {

// Shared by the control character escapes and hex, so both write lower case.
constexpr char digits[] = "0123456789abcdef";

void write_string(std::string_view s, std::string& out) {
    out += '"';
    for (char ch : s) {
        // Where char is signed, bytes of 0x80 and above would be negative, pass the test for
        // control characters below and be escaped. As unsigned they are copied through, which
        // leaves UTF-8 text intact.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += digits[c >> 4];
                    out += digits[c & 0xf];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// The fewest significant digits that read back to `d`, placed positionally for decimal
// exponents -5 to 15 and in exponent form otherwise.
void write_double(double d, std::string& out) {
    // JSON has no number for NaN or the infinities.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    if (d == 0) {
        // The sign of zero is kept, so 0.0 and -0.0 give different texts and therefore different
        // digests.
        out += std::signbit(d) ? "-0.0" : "0.0";
        return;
    }
    // The shortest scientific form of a double needs at most 24 characters, so the conversion
    // cannot run out of room and its error code is not read.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    bool negative = sci.front() == '-';
    if (negative) {
        sci.remove_prefix(1);
        out += '-';
    }
    auto e = sci.find('e');
    std::string mantissa;
    // Keeps the digits without the point: 125.0 arrives as 1.25e+02 and leaves "125" with exponent
    // 2.
    for (char c : sci.substr(0, e)) {
        if (c != '.') {
            mantissa += c;
        }
    }
    int exponent = 0;
    auto exp_text = sci.substr(e + 1);
    // from_chars accepts a leading minus but not a plus, so the plus is stepped over.
    std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                    exp_text.data() + exp_text.size(), exponent);
    if (exponent >= -5 && exponent <= 15) {
        // For 0.00125 the digits are "125" and the exponent is -3, so two zeros go between the
        // point and the digits.
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += mantissa;
        } else {
            // whole is the number of digits before the point. For 1500 the digits "15" are padded
            // to four and ".0" is added, which keeps a double distinct from the integer 1500. For
            // 12.5 the digits "125" are split after two.
            auto whole = static_cast<std::size_t>(exponent) + 1;
            if (mantissa.size() <= whole) {
                out += mantissa;
                out.append(whole - mantissa.size(), '0');
                out += ".0";
            } else {
                out += mantissa.substr(0, whole);
                out += '.';
                out += mantissa.substr(whole);
            }
        }
        return;
    }
    // The exponent is written without padding: 1e16 gives "1e+16" and 0.00000015 gives "1.5e-7".
    out += mantissa.front();
    if (mantissa.size() > 1) {
        out += '.';
        out += mantissa.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(exponent < 0 ? -exponent : exponent);
}

}  // namespace

void write(boost::json::value const& v, std::string& out) {
    switch (v.kind()) {
        case boost::json::kind::null:
            out += "null";
            break;
        case boost::json::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            break;
        case boost::json::kind::int64:
            out += std::to_string(v.get_int64());
            break;
        case boost::json::kind::uint64:
            out += std::to_string(v.get_uint64());
            break;
        case boost::json::kind::double_:
            write_double(v.get_double(), out);
            break;
        case boost::json::kind::string:
            write_string(v.get_string(), out);
            break;
        case boost::json::kind::array: {
            out += '[';
            bool first = true;
            for (auto const& item : v.get_array()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                write(item, out);
            }
            out += ']';
            break;
        }
        case boost::json::kind::object: {
            // Sorting pointers leaves the const object untouched and copies no members.
            std::vector<boost::json::key_value_pair const*> members;
            for (auto const& kv : v.get_object()) {
                members.push_back(&kv);
            }
            // Keys compare byte by byte as unsigned values, independent of locale. They are unique
            // within an object, so the order has no ties.
            std::sort(members.begin(), members.end(), [](auto const* a, auto const* b) {
                return std::string_view(a->key()) < std::string_view(b->key());
            });
            out += '{';
            bool first = true;
            for (auto const* kv : members) {
                if (!first) {
                    out += ',';
                }
                first = false;
                write_string(kv->key(), out);
                out += ':';
                write(kv->value(), out);
            }
            out += '}';
            break;
        }
    }
}

std::string to_string(boost::json::value const& v) {
    std::string out;
    write(v, out);
    return out;
}

Digest sha256_bytes(std::string_view bytes) {
    // SHA256 writes 32 bytes through d.data(), so Digest needs room for all of them.
    Digest d{};
    ::SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), d.data());
    return d;
}

Digest sha256(boost::json::value const& v) { return sha256_bytes(to_string(v)); }

std::string hex(std::span<std::uint8_t const> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

// Odd length or any character that is not a hex digit gives nothing, while an empty text gives an
// empty string. Capitals are accepted, so passing the result to hex brings the text back in lower
// case.
std::optional<std::string> unhex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]);
        int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        // "4f" gives 4 and 15, which combine to 79.
        out += static_cast<char>((hi << 4) | lo);
    }
    return out;
}

}  // namespace norvo_local_tool::canon
