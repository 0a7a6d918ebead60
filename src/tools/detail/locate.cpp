/*
 * Recovers byte offsets, lines and columns for values of a JSON text that has already been parsed.
 * find_value moves one Scanner cursor through the text, narrowing `start` to a child value for
 * each path segment and skipping the siblings before it, then measures the value it ended on.
 * place turns such an offset into a line and column. The scan matches quotes and brackets without
 * validating the grammar, so its answers mean something only for text that parsed.
 */
#include "tools/detail/locate.hpp"

#include <string>

#include <boost/json/parse.hpp>

namespace norvo_tools::detail {

namespace {

// Walks a text that parsed, so it trusts the grammar but never reads past the end.
class Scanner {
public:
    explicit Scanner(std::string_view t) : t_(t) {}

    void white() {
        while (i_ < t_.size() &&
               (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) {
            ++i_;
        }
    }

    // False at the end of the text, so callers can test for a character without checking done()
    // first.
    bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }

    bool done() const { return i_ >= t_.size(); }

    std::size_t pos() const { return i_; }

    // Like step(), this does no range check; at() and done() cope with a cursor beyond the end.
    void seek(std::size_t i) { i_ = i; }

    void step() { ++i_; }

    // Skips the string that starts here; returns the offset of its closing quote.
    std::optional<std::size_t> string() {
        if (!at('"')) {
            return std::nullopt;
        }
        ++i_;
        while (i_ < t_.size() && t_[i_] != '"') {
            // A backslash takes the next byte with it, so an escaped quote does not end the
            // string: in `"a\"b"` the result is offset 5, not 3. A trailing backslash can push the
            // cursor one past the size, hence the `>=` below.
            i_ += t_[i_] == '\\' ? 2 : 1;
        }
        if (i_ >= t_.size()) {
            return std::nullopt;
        }
        // Returns the quote's offset but leaves the cursor after it.
        return i_++;
    }

    // Skips the value that starts here; returns the offset of its last byte.
    std::optional<std::size_t> value() {
        white();
        if (done()) {
            return std::nullopt;
        }
        char c = t_[i_];
        if (c == '"') {
            return string();
        }
        if (c == '{' || c == '[') {
            // One counter serves both bracket kinds, since they are known to pair up in parsed
            // text. For `[1,{"a":"]"}]` the depth goes 1, 2, 1, 0 and the result is offset 12.
            std::size_t depth = 0;
            while (i_ < t_.size()) {
                char d = t_[i_];
                if (d == '"') {
                    // Strings are skipped whole so that brackets inside them do not count.
                    if (!string()) {
                        return std::nullopt;
                    }
                    // The cursor is already past the closing quote; falling through to the
                    // increment would jump over the next byte, perhaps a closing bracket.
                    continue;
                }
                if (d == '{' || d == '[') {
                    ++depth;
                } else if (d == '}' || d == ']') {
                    if (--depth == 0) {
                        return i_++;
                    }
                }
                ++i_;
            }
            return std::nullopt;
        }
        std::size_t begin = i_;
        while (i_ < t_.size() && t_[i_] != ',' && t_[i_] != ']' && t_[i_] != '}' && t_[i_] != ' ' &&
               t_[i_] != '\t' && t_[i_] != '\n' && t_[i_] != '\r') {
            ++i_;
        }
        // Nothing was consumed, so there is no value here and `i_ - 1` would point before it.
        if (i_ == begin) {
            return std::nullopt;
        }
        return i_ - 1;
    }

    std::string_view slice(std::size_t from, std::size_t last) const {
        return t_.substr(from, last - from + 1);
    }

private:
    std::string_view t_;
    std::size_t i_ = 0;
};

bool key_equals(std::string_view quoted, std::string_view key) {
    std::string_view inner = quoted.substr(1, quoted.size() - 2);
    if (inner.find('\\') == std::string_view::npos) {
        return inner == key;
    }
    boost::system::error_code ec;
    auto v = boost::json::parse(quoted, ec);
    return !ec && v.is_string() && std::string_view(v.get_string()) == key;
}

}  // namespace

std::optional<Found> find_value(std::string_view text,
                                std::span<norvo_json::Error::Segment const> path) {
    Scanner s(text);
    s.white();
    // Start of the value reached so far. An empty path leaves it at the root value.
    std::size_t start = s.pos();
    std::optional<std::size_t> key_end;
    for (auto const& segment : path) {
        s.seek(start);
        bool found = false;
        if (auto const* key = std::get_if<std::string>(&segment)) {
            if (!s.at('{')) {
                return std::nullopt;
            }
            s.step();
            while (!found) {
                s.white();
                if (!s.at('"')) {
                    return std::nullopt;
                }
                std::size_t key_start = s.pos();
                auto close = s.string();
                if (!close) {
                    return std::nullopt;
                }
                s.white();
                if (!s.at(':')) {
                    return std::nullopt;
                }
                s.step();
                s.white();
                // Compared only after the colon and white space are consumed, so on a match the
                // cursor already stands on the value.
                if (key_equals(s.slice(key_start, *close), *key)) {
                    found = true;
                    start = s.pos();
                    key_end = close;
                    break;
                }
                if (!s.value()) {
                    return std::nullopt;
                }
                s.white();
                // No comma means the object ended without the key.
                if (!s.at(',')) {
                    return std::nullopt;
                }
                s.step();
            }
        } else {
            std::size_t index = std::get<std::size_t>(segment);
            if (!s.at('[')) {
                return std::nullopt;
            }
            s.step();
            for (std::size_t k = 0;; ++k) {
                s.white();
                if (s.done() || s.at(']')) {
                    return std::nullopt;
                }
                if (k == index) {
                    found = true;
                    start = s.pos();
                    // An element has no key of its own, so the enclosing array's key must not
                    // linger. In `{"a":[5,67]}` the path `a` gives start 5, end 10, key_end 3;
                    // `a`, 1 gives 8, 9 and none.
                    key_end.reset();
                    break;
                }
                if (!s.value()) {
                    return std::nullopt;
                }
                s.white();
                if (!s.at(',')) {
                    return std::nullopt;
                }
                s.step();
            }
        }
    }
    s.seek(start);
    auto end = s.value();
    if (!end) {
        return std::nullopt;
    }
    return Found{start, *end, key_end};
}

void place(std::string_view text, std::size_t last, std::size_t& line, std::size_t& column) {
    // `last` is inclusive, so `end` is one past it, capped at the text's size. With `last` = 9 in
    // `{`, newline, `  "a": 1}`, the line starts at 2 and the column is 10 - 2 = 8.
    std::size_t end = std::min(last + 1, text.size());
    line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    column = end - line_start;
}

}  // namespace norvo_tools::detail
