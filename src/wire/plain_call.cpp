#include "wire/detail/plain_call.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace norvo_wire::detail {

namespace {

// The place of the first byte of `w` (8 bytes in memory order, read on a little-endian machine)
// that is not printable ASCII or is the quote or the backslash, or 8 when none is. Each test
// marks the high bit of such a byte; a borrow may mark bytes after the first marked one but
// never one before it, so the lowest mark is exact.
unsigned first_special(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    auto zero = [](std::uint64_t x) { return (x - ones) & ~x; };
    std::uint64_t const marks = (((w - ones * 0x20) & ~w) | w | zero(w ^ (ones * '"')) |
                                 zero(w ^ (ones * '\\')) | zero(w ^ (ones * 0x7f))) &
                                high;
    return marks == 0 ? 8U : static_cast<unsigned>(std::countr_zero(marks)) / 8U;
}

// The few JSON pieces of a plain call, each one read whole or refused. A refusal says only
// that the text is not of the plain shape, never why; the tree reader gives the reason.
class Scanner {
public:
    explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // JSON's white space: space, tab, line feed, carriage return.
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) {
            ++p_;
        }
    }

    bool eat(char c) {
        skip_space();
        if (p_ != end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }

    bool at_end() {
        skip_space();
        return p_ == end_;
    }

    // A string without escapes, as a view into the text.
    bool bare_string(std::string_view& out) {
        if (!eat('"')) {
            return false;
        }
        char const* const start = p_;
        skip_plain();
        if (p_ == end_ || *p_ != '"') {
            return false;
        }
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
    }

    // A key without escapes and the colon after it.
    bool key(std::string_view& out) { return bare_string(out) && eat(':'); }

    // A string whose escapes are the one-letter ones; \u and bytes outside printable ASCII are
    // left to the tree reader, which checks surrogates and UTF-8. The string's extent is found
    // first, so that its text is stored in one go.
    bool string(std::string& out) {
        if (!eat('"')) {
            return false;
        }
        char const* const start = p_;
        std::size_t escapes = 0;
        for (;;) {
            skip_plain();
            if (p_ == end_ || *p_ != '\\') {
                break;
            }
            if (++p_ == end_) {
                return false;
            }
            ++p_;  // the escaped letter, checked below
            ++escapes;
        }
        if (p_ == end_ || *p_ != '"') {
            return false;
        }
        char const* const stop = p_++;
        if (escapes == 0) {
            out.assign(start, stop);
            return true;
        }
        out.resize(static_cast<std::size_t>(stop - start) - escapes);
        // Between its escapes the text is plain, so it is copied a run at a time.
        char* to = out.data();
        for (char const* from = start;;) {
            auto const* slash = static_cast<char const*>(
                std::memchr(from, '\\', static_cast<std::size_t>(stop - from)));
            char const* const run_end = slash != nullptr ? slash : stop;
            std::memcpy(to, from, static_cast<std::size_t>(run_end - from));
            to += run_end - from;
            if (slash == nullptr) {
                break;
            }
            from = slash + 2;
            switch (slash[1]) {
                case '"':
                    *to++ = '"';
                    break;
                case '\\':
                    *to++ = '\\';
                    break;
                case '/':
                    *to++ = '/';
                    break;
                case 'b':
                    *to++ = '\b';
                    break;
                case 'f':
                    *to++ = '\f';
                    break;
                case 'n':
                    *to++ = '\n';
                    break;
                case 'r':
                    *to++ = '\r';
                    break;
                case 't':
                    *to++ = '\t';
                    break;
                default:
                    return false;
            }
        }
        return true;
    }

    // Digits without sign, fraction or exponent (a fraction or exponent is refused by what
    // must follow the value), at most `max`.
    bool unsigned_number(std::uint64_t max, std::uint64_t& out) {
        skip_space();
        if (p_ == end_ || !digit(*p_)) {
            return false;
        }
        if (*p_ == '0' && p_ + 1 != end_ && digit(p_[1])) {
            return false;  // a leading zero is no JSON
        }
        std::uint64_t v = 0;
        for (; p_ != end_ && digit(*p_); ++p_) {
            if (__builtin_mul_overflow(v, 10U, &v) ||
                __builtin_add_overflow(v, static_cast<unsigned>(*p_ - '0'), &v)) {
                return false;
            }
        }
        if (v > max) {
            return false;
        }
        out = v;
        return true;
    }

    // An integer that may be negative, within i64 but its least value; -0 is left alone.
    bool signed_number(std::int64_t& out) {
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        skip_space();
        bool const negative = p_ != end_ && *p_ == '-';
        if (negative) {
            ++p_;
            if (p_ == end_ || !digit(*p_) || *p_ == '0') {
                return false;
            }
        }
        std::uint64_t magnitude = 0;
        if (!unsigned_number(max, magnitude)) {
            return false;
        }
        out =
            negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
        return true;
    }

    bool boolean(bool& out) {
        skip_space();
        if (literal("true")) {
            out = true;
            return true;
        }
        if (literal("false")) {
            out = false;
            return true;
        }
        return false;
    }

private:
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Printable ASCII but the quote and the backslash.
    void skip_plain() {
        char const* p = p_;
        if constexpr (std::endian::native == std::endian::little) {
            while (end_ - p >= 8) {
                std::uint64_t w = 0;
                std::memcpy(&w, p, sizeof w);
                unsigned const at = first_special(w);
                p += at;
                if (at < 8) {
                    p_ = p;
                    return;
                }
            }
        }
        while (p != end_) {
            auto const u = static_cast<unsigned char>(*p);
            if (u < 0x20 || u >= 0x7f || u == '"' || u == '\\') {
                break;
            }
            ++p;
        }
        p_ = p;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::string_view(p_, word.size()) != word) {
            return false;
        }
        p_ += word.size();
        return true;
    }

    char const* p_;
    char const* end_;
};

enum Key : unsigned {
    key_v,
    key_epoch,
    key_id,
    key_t,
    key_tool,
    key_caller,
    key_grant,
    key_payload,
    key_task,
    key_stream,
    key_quiet,
    key_deadline_ms,
    key_count
};

constexpr std::array<std::string_view, key_count> keys = {"v",    "epoch",  "id",    "t",
                                                          "tool", "caller", "grant", "payload",
                                                          "task", "stream", "quiet", "deadline_ms"};

constexpr unsigned bit(Key k) { return 1U << k; }

constexpr unsigned required_keys = bit(key_v) | bit(key_epoch) | bit(key_t) | bit(key_tool) |
                                   bit(key_caller) | bit(key_grant) | bit(key_payload);

Key key_of(std::string_view name) {
    for (unsigned i = 0; i < key_count; ++i) {
        if (keys[i] == name) {
            return static_cast<Key>(i);
        }
    }
    return key_count;
}

// {"token":..,"author":..} with "door" and "client" when given, in any order.
bool read_caller(Scanner& s, Caller& out) {
    if (!s.eat('{')) {
        return false;
    }
    unsigned seen = 0;
    do {
        std::string_view name;
        if (!s.key(name)) {
            return false;
        }
        unsigned b = 0;
        bool read = false;
        if (name == "token") {
            b = 1;
            read = s.signed_number(out.token);
        } else if (name == "author") {
            b = 2;
            read = s.string(out.author);
        } else if (name == "door") {
            b = 4;
            read = s.string(out.door);
        } else if (name == "client") {
            b = 8;
            read = s.string(out.client);
        }
        if (!read || (seen & b) != 0) {
            return false;
        }
        seen |= b;
    } while (s.eat(','));
    return s.eat('}') && (seen & 3) == 3;
}

bool read_grant(Scanner& s, std::vector<std::string>& out) {
    if (!s.eat('[')) {
        return false;
    }
    if (s.eat(']')) {
        return true;
    }
    do {
        if (!s.string(out.emplace_back())) {
            return false;
        }
    } while (s.eat(','));
    return s.eat(']');
}

bool read_member(Scanner& s, Key key, Envelope& env, Call& call) {
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t n = 0;
    switch (key) {
        case key_v:
            if (!s.unsigned_number(std::numeric_limits<std::uint16_t>::max(), n)) {
                return false;
            }
            env.v = static_cast<std::uint16_t>(n);
            return true;
        case key_epoch:
            return s.unsigned_number(u64_max, env.epoch);
        case key_id:
            if (!s.unsigned_number(u64_max, n)) {
                return false;
            }
            env.id = n;
            return true;
        case key_t: {
            std::string_view tag;
            return s.bare_string(tag) && tag == "call";
        }
        case key_tool:
            return s.string(call.tool);
        case key_caller:
            return read_caller(s, call.caller);
        case key_grant:
            return read_grant(s, call.grant);
        case key_payload:
            return s.string(call.payload);
        case key_task:
            if (!s.unsigned_number(u64_max, n)) {
                return false;
            }
            call.task = n;
            return true;
        case key_stream:
            return s.boolean(call.stream);
        case key_quiet:
            return s.boolean(call.quiet);
        case key_deadline_ms:
            if (!s.unsigned_number(u64_max, n)) {
                return false;
            }
            call.deadline_ms = n;
            return true;
        case key_count:
            break;
    }
    return false;
}

}  // namespace

bool read_plain_call(std::string_view text, Envelope& out) {
    Scanner s(text);
    if (!s.eat('{')) {
        return false;
    }
    Call& call = out.body.emplace<Call>();
    unsigned seen = 0;
    do {
        std::string_view name;
        if (!s.key(name)) {
            return false;
        }
        Key const key = key_of(name);
        if (key == key_count || (seen & bit(key)) != 0 || !read_member(s, key, out, call)) {
            return false;
        }
        seen |= bit(key);
    } while (s.eat(','));
    return s.eat('}') && s.at_end() && (seen & required_keys) == required_keys;
}

}  // namespace norvo_wire::detail
