#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/assert.hpp"
#include "base/utf8.hpp"
#include "json/detail/number_text.hpp"

namespace norvo_json {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Which bytes need a look: 0 none, 1 a short escape, 2 \u00XX, 3 the start of a sequence
// that must be checked as UTF-8.
constexpr auto escape_table = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0x80; c < 0x100; ++c) {
        t[c] = 3;
    }
    for (int c = 0; c < 0x20; ++c) {
        t[c] = 2;
    }
    t['"'] = 1;
    t['\\'] = 1;
    t['\n'] = 1;
    t['\r'] = 1;
    t['\t'] = 1;
    t['\b'] = 1;
    t['\f'] = 1;
    return t;
}();

// Whether none of the eight bytes of `x` needs a look: no control character, quote, backslash
// or byte past ASCII.
bool plain_word(std::uint64_t x) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
    std::uint64_t const below_space = (x - ones * 0x20) & ~x & highs;
    return ((x & highs) | below_space | has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\'))) ==
           0;
}

bool plain_ascii(char const* p) {
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    return plain_word(x);
}

// The same for the fewer than eight bytes at `p`, padded with spaces, which need none. Loads
// of a fixed size, overlapping where they must, keep it to plain moves.
bool plain_short(char const* p, std::size_t n) {
    std::uint64_t x = 0x2020202020202020u;
    if (n >= 4) {
        std::uint32_t first;
        std::uint32_t last;
        std::memcpy(&first, p, sizeof first);
        std::memcpy(&last, p + n - 4, sizeof last);
        x = first | (std::uint64_t{last} << 32);
    } else if (n >= 2) {
        std::uint16_t first;
        std::uint16_t last;
        std::memcpy(&first, p, sizeof first);
        std::memcpy(&last, p + n - 2, sizeof last);
        x = (x & ~std::uint64_t{0xffffffff}) | first | (std::uint64_t{last} << 16);
    } else if (n == 1) {
        x = (x & ~std::uint64_t{0xff}) | static_cast<unsigned char>(p[0]);
    }
    return plain_word(x);
}

// Where the first eight bytes that may need a look start (a multiple of eight, or the text's
// size when it needs none at all).
std::size_t plain_prefix(std::string_view s) {
    std::size_t start = 0;
    while (start + 8 <= s.size() && plain_ascii(s.data() + start)) {
        start += 8;
    }
    if (start == s.size()) {
        return start;
    }
    if (start + 8 > s.size()) {
        // The tail: the last eight bytes when there are as many, which may overlap bytes seen.
        bool const plain =
            s.size() >= 8 ? plain_ascii(s.data() + s.size() - 8) : plain_short(s.data(), s.size());
        if (plain) {
            return s.size();
        }
    }
    return start;
}

// Appends `s` quoted, then `after`; nothing of `s` needs a look. The new bytes are written once,
// without the zeros that a resize would write first. The size is returned as computed here:
// libstdc++ 12 passes the grown capacity to the operation in place of the size asked for.
void append_quoted(std::string& out, std::string_view s, std::string_view after) {
    std::size_t const at = out.size();
    std::size_t const size = at + s.size() + 2 + after.size();
    out.resize_and_overwrite(size, [&](char* d, std::size_t) {
        d += at;
        *d++ = '"';
        if (!s.empty()) {
            std::memcpy(d, s.data(), s.size());
        }
        d += s.size();
        *d++ = '"';
        if (!after.empty()) {
            std::memcpy(d, after.data(), after.size());
        }
        return size;
    });
}

}  // namespace

bool write_escaped(std::string& out, std::string_view s) {
    // Most texts need no escape at all: they are checked a word at a time, tail included, and
    // copied whole.
    std::size_t const start = plain_prefix(s);
    if (start == s.size()) {
        append_quoted(out, s, {});
        return true;
    }
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    bool valid = true;
    std::size_t run = 0;
    for (std::size_t i = start; i < s.size(); ++i) {
        // Eight plain ASCII bytes at a time, the common case of long texts.
        while (i + 8 <= s.size() && plain_ascii(s.data() + i)) {
            i += 8;
        }
        if (i >= s.size()) {
            break;
        }
        auto c = static_cast<unsigned char>(s[i]);
        auto kind = escape_table[c];
        if (kind == 0) {
            continue;
        }
        if (kind == 3) {
            int n = norvo_base::utf8::sequence_at(s, i);
            if (n > 0) {
                i += static_cast<std::size_t>(n) - 1;
                continue;
            }
            out.append(s.data() + run, i - run);
            out += norvo_base::utf8::replacement;
            i += static_cast<std::size_t>(-n) - 1;
            run = i + 1;
            valid = false;
            continue;
        }
        out.append(s.data() + run, i - run);
        run = i + 1;
        if (kind == 1) {
            out += '\\';
            switch (c) {
                case '\n':
                    out += 'n';
                    break;
                case '\r':
                    out += 'r';
                    break;
                case '\t':
                    out += 't';
                    break;
                case '\b':
                    out += 'b';
                    break;
                case '\f':
                    out += 'f';
                    break;
                default:
                    out += static_cast<char>(c);
            }
        } else {
            out += "\\u00";
            out += hex_digits[c >> 4];
            out += hex_digits[c & 0xf];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
    return valid;
}

void Writer::newline() {
    out_ += '\n';
    out_.append(has_members_.size() * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_members_.empty()) {
        return;
    }
    if (has_members_.top()) {
        out_ += ',';
    }
    has_members_.mark();
    if (style_ == Style::pretty) {
        newline();
    }
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    has_members_.push();
}

void Writer::end_object() {
    NORVO_ASSERT(!has_members_.empty() && !after_key_);
    bool had = has_members_.pop();
    if (style_ == Style::pretty && had) {
        newline();
    }
    out_ += '}';
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    has_members_.push();
}

void Writer::end_array() {
    NORVO_ASSERT(!has_members_.empty() && !after_key_);
    bool had = has_members_.pop();
    if (style_ == Style::pretty && had) {
        newline();
    }
    out_ += ']';
}

void Writer::note_invalid(std::string_view field) {
    if (!invalid_field_) {
        invalid_field_ = norvo_base::utf8::lossy(field);
    }
}

void Writer::key(std::string_view k) {
    before_value();
    std::string_view const colon = style_ == Style::pretty ? ": " : ":";
    if (plain_prefix(k) == k.size()) {
        // The quotes and the colon are stored one by one rather than copied.
        std::size_t const at = out_.size();
        std::size_t const size = at + k.size() + 2 + colon.size();
        out_.resize_and_overwrite(size, [&](char* d, std::size_t) {
            d += at;
            *d++ = '"';
            if (!k.empty()) {
                std::memcpy(d, k.data(), k.size());
            }
            d += k.size();
            d[0] = '"';
            d[1] = ':';
            if (colon.size() == 2) {
                d[2] = ' ';
            }
            return size;
        });
        last_key_.written_at(at + 1, k.size());
    } else {
        if (!write_escaped(out_, k)) {
            note_invalid(k);
        }
        out_ += colon;
        last_key_.set(k);
    }
    after_key_ = true;
}

void Writer::string(std::string_view s) {
    before_value();
    if (!write_escaped(out_, s)) {
        note_invalid(last_key_.get(out_));
    }
}

void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::number(std::int64_t n) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
}

void Writer::number(std::uint64_t n) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
}

void Writer::number(double d) {
    before_value();
    out_ += detail::json_double(d);
}

void Writer::raw(std::string_view json) {
    before_value();
    // Bytes that are not UTF-8 can only stand inside strings, so replacing them keeps the text
    // JSON.
    if (norvo_base::utf8::is_valid(json)) {
        out_ += json;
    } else {
        norvo_base::utf8::append_lossy(out_, json);
        note_invalid(last_key_.get(out_));
    }
}

void Writer::value(boost::json::value const& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            null();
            break;
        case boost::json::kind::bool_:
            boolean(v.get_bool());
            break;
        case boost::json::kind::int64:
            number(v.get_int64());
            break;
        case boost::json::kind::uint64:
            number(v.get_uint64());
            break;
        case boost::json::kind::double_:
            number(v.get_double());
            break;
        case boost::json::kind::string:
            string(v.get_string());
            break;
        case boost::json::kind::array:
            begin_array();
            for (auto const& item : v.get_array()) {
                value(item);
            }
            end_array();
            break;
        case boost::json::kind::object:
            begin_object();
            for (auto const& kv : v.get_object()) {
                key(kv.key());
                value(kv.value());
            }
            end_object();
            break;
    }
}

}  // namespace norvo_json
