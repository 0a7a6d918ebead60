#include "json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/assert.hpp"
#include "base/utf8.hpp"
#include "json/detail/number_text.hpp"

namespace norvo_json {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// What a byte that needs a look is written as: the letter of its short escape after a
// backslash, 'u' for \u00XX, or 'x' for the start of a sequence that must be checked as UTF-8.
// Plain bytes hold 0.
constexpr auto escape_table = [] {
    std::array<char, 256> t{};
    for (int c = 0x80; c < 0x100; ++c) {
        t[c] = 'x';
    }
    for (int c = 0; c < 0x20; ++c) {
        t[c] = 'u';
    }
    t['"'] = '"';
    t['\\'] = '\\';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    t['\b'] = 'b';
    t['\f'] = 'f';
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

#if defined(__SSE2__)
__m128i load16(char const* p) { return _mm_loadu_si128(reinterpret_cast<__m128i const*>(p)); }

// One bit for each of the sixteen bytes that needs a look, the first byte lowest.
unsigned special_mask(__m128i v) {
    // As signed bytes, both the control characters and the bytes from 0x80 are below 0x20.
    __m128i const hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
        _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The offset from `p` of the first byte in [p, end) that needs a look, or end - p when none
// does. A load may reach back before `p` as far as `begin`; the bytes before `p` are left out.
std::size_t plain_run(char const* begin, char const* p, char const* end) {
    char const* const start = p;
#if defined(__SSE2__)
    while (end - p >= 16) {
        if (unsigned const mask = special_mask(load16(p)); mask != 0) {
            return static_cast<std::size_t>(p - start) +
                   static_cast<std::size_t>(__builtin_ctz(mask));
        }
        p += 16;
    }
    if (p == end) {
        return static_cast<std::size_t>(p - start);
    }
    if (end - begin >= 16) {
        // The tail: the last sixteen bytes, less the bits of those before `p`.
        auto const seen = static_cast<unsigned>(16 - (end - p));
        if (unsigned const mask = special_mask(load16(end - 16)) >> seen; mask != 0) {
            return static_cast<std::size_t>(p - start) +
                   static_cast<std::size_t>(__builtin_ctz(mask));
        }
        return static_cast<std::size_t>(end - start);
    }
#endif
    while (end - p >= 8) {
        std::uint64_t x;
        std::memcpy(&x, p, sizeof x);
        if (!plain_word(x)) {
            break;
        }
        p += 8;
    }
    while (p != end && escape_table[static_cast<unsigned char>(*p)] == 0) {
        ++p;
    }
    return static_cast<std::size_t>(p - start);
}

bool all_plain(std::string_view s) {
    return plain_run(s.data(), s.data(), s.data() + s.size()) == s.size();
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

// The most bytes that one byte or sequence needing a look is written as (\u00XX).
constexpr std::size_t longest_escape = 6;

}  // namespace

void write_number(std::string& out, std::uint64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

bool write_escaped(std::string& out, std::string_view s) {
    char const* const begin = s.data();
    char const* const end = begin + s.size();
    // Most texts need no escape at all: they are checked and copied whole.
    std::size_t i = plain_run(begin, begin, end);
    if (i == s.size()) {
        append_quoted(out, s, {});
        return true;
    }
    // The rest is written straight into room made for it: the prefix found plain, then runs
    // of plain bytes and escapes in turn. Where the room that most texts need runs short, more
    // is made and writing goes on.
    bool valid = true;
    std::size_t done = 0;
    bool opened = false;
    do {
        std::size_t const left = s.size() - done;
        std::size_t const at = out.size();
        std::size_t const room = left + left / 4 + 2 * longest_escape + 2;
        out.resize_and_overwrite(at + room, [&](char* const base, std::size_t) {
            char* d = base + at;
            char* const d_end = d + room;
            if (!opened) {
                *d++ = '"';
                std::memcpy(d, begin, i);
                d += i;
                done = i;
                opened = true;
            }
            // At the top of each turn at least two escapes' worth of room is left.
            for (;;) {
                auto const space = static_cast<std::size_t>(d_end - d) - 2 * longest_escape;
                char const* const limit = begin + std::min(s.size(), done + space);
#if defined(__SSE2__)
                // Whole blocks are copied as they are checked; the room kept back holds the
                // bytes of a block past the first that needs a look.
                unsigned mask = 0;
                while (limit - (begin + done) >= 16) {
                    __m128i const v = load16(begin + done);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
                    mask = special_mask(v);
                    if (mask != 0) {
                        break;
                    }
                    d += 16;
                    done += 16;
                }
                if (mask != 0) {
                    auto const n = static_cast<std::size_t>(__builtin_ctz(mask));
                    d += n;
                    done += n;
                } else
#endif
                {
                    std::size_t const n = plain_run(begin, begin + done, limit);
                    std::memcpy(d, begin + done, n);
                    d += n;
                    done += n;
                }
                if (done == s.size() || begin + done == limit) {
                    break;
                }
                auto const c = static_cast<unsigned char>(s[done]);
                char const e = escape_table[c];
                if (e == 'x') {
                    int const len = norvo_base::utf8::sequence_at(s, done);
                    if (len > 0) {
                        std::memcpy(d, begin + done, static_cast<std::size_t>(len));
                        d += len;
                        done += static_cast<std::size_t>(len);
                    } else {
                        std::memcpy(d, norvo_base::utf8::replacement.data(), 3);
                        d += 3;
                        done += static_cast<std::size_t>(-len);
                        valid = false;
                    }
                } else if (e == 'u') {
                    std::memcpy(d, "\\u00", 4);
                    d[4] = hex_digits[c >> 4];
                    d[5] = hex_digits[c & 0xf];
                    d += 6;
                    ++done;
                } else {
                    d[0] = '\\';
                    d[1] = e;
                    d += 2;
                    ++done;
                }
                if (static_cast<std::size_t>(d_end - d) < 2 * longest_escape + 1) {
                    break;
                }
            }
            if (done == s.size()) {
                *d++ = '"';
            }
            return static_cast<std::size_t>(d - base);
        });
    } while (done < s.size());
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
    if (all_plain(k)) {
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
    write_number(out_, n);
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
