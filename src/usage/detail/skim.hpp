#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

/// A quick pass over one JSON text that builds nothing, for the records whose every part it knows
/// for sure. It answers only for text that the strict parser takes: every call returns false
/// ("not sure") at anything outside the plain forms it knows (an escape in a key or in a text it
/// hands back, a surrogate escape, a long number, deep nesting, text that is not well-formed
/// UTF-8), and the caller then reads the record with the strict parser, which also gives every
/// refusal.
namespace norvo_usage::detail {

class Skim {
public:
    explicit Skim(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    /// Passes over JSON white space.
    void space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
            ++p_;
        }
    }

    /// Whether the next byte (after white space) is `c`; takes it when it is.
    bool take(char c) {
        space();
        if (p_ != end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }

    /// The next byte after white space, or 0 at the end.
    char peek() {
        space();
        return p_ == end_ ? '\0' : *p_;
    }

    /// Whether only white space is left.
    bool at_end() {
        space();
        return p_ == end_;
    }

    /// A string without escapes (at its opening quote), its bytes between the quotes.
    bool plain_string(std::string_view& out);

    /// A key without escapes and the colon after it.
    bool plain_key(std::string_view& out) { return plain_string(out) && take(':'); }

    /// A non-negative integer of at most 18 digits, which the strict parser reads as a signed
    /// integer.
    bool small_count(std::uint64_t& out);

    /// Whether `null` follows; takes it when it does.
    bool null();

    /// Passes over one value of any kind, nested at most `depth` deep.
    bool skip_value(int depth = max_depth);

    /// How deep a skipped value may nest; the strict parser allows more.
    static constexpr int max_depth = 64;

private:
    bool skip_string();
    // One character of a string that is no quote, backslash or control character.
    bool character();
    bool skip_number();
    bool skip_word(std::string_view word);

    char const* p_;
    char const* end_;
};

/// A text field: a string without escapes, or null for none.
inline bool skim_text(Skim& s, std::optional<std::string_view>& out) {
    if (s.null()) {
        out.reset();
        return true;
    }
    std::string_view v;
    if (!s.plain_string(v)) {
        return false;
    }
    out = v;
    return true;
}

/// The members of an object whose opening brace is taken, nested `depth` deep at most, each
/// listed key at most once: `member` reads the value of the key at its index in `names`; the
/// other values are passed over.
template <std::size_t N, class Member>
bool skim_members(Skim& s, int depth, std::string_view const (&names)[N], Member member) {
    static_assert(N <= 32);
    if (s.take('}')) {
        return true;
    }
    std::uint32_t seen = 0;
    for (;;) {
        std::string_view key;
        if (!s.plain_key(key)) {
            return false;
        }
        std::size_t i = 0;
        while (i < N && names[i] != key) {
            ++i;
        }
        if (i < N) {
            if ((seen & (1u << i)) != 0 || !member(i)) {
                return false;
            }
            seen |= 1u << i;
        } else if (!s.skip_value(depth - 1)) {
            return false;
        }
        if (s.take('}')) {
            return true;
        }
        if (!s.take(',')) {
            return false;
        }
    }
}

/// A whole line that is one object read by the skim: `member(s, depth, line, i)` reads the
/// value of the key at index `i` of `names` into `line`. Nothing when the skim cannot read it or
/// something follows the object.
template <class Line, std::size_t N, class Member>
std::optional<Line> skim_object(std::string_view text, std::string_view const (&names)[N],
                                Member member) {
    Skim s(text);
    Line line;
    int const depth = Skim::max_depth;
    if (!s.take('{')) {
        return std::nullopt;
    }
    bool const read =
        skim_members(s, depth, names, [&](std::size_t i) { return member(s, depth, line, i); });
    if (!read || !s.at_end()) {
        return std::nullopt;
    }
    return line;
}

}  // namespace norvo_usage::detail
