/*
 * Finds one member of a JSON object by walking its text, so the value comes back as the bytes that
 * were written, not re-encoded from a tree. raw_member drives a Scanner over the outermost object:
 * it decodes a key, notes where the value starts, skips the value, and returns that span if the
 * key matches. These steps share only the Scanner's position, so they must run in the order of the
 * text. A step that cannot read what it expects ends the search with nothing.
 */
#include "json/raw_member.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace norvo_json {

namespace {

// A forward-only cursor that checks the remaining length before it reads a byte. After a false
// return from string or skip_value the position may be partway through a token, so the caller must
// stop there.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    void skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\n' || text_[pos_] == '\r')) {
            ++pos_;
        }
    }

    bool take(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    bool at_end() const { return pos_ >= text_.size(); }

    std::size_t pos() const { return pos_; }

    // Reads a string at the current place and decodes it; false on malformed text.
    bool string(std::string& out) {
        // Decoded bytes are appended to `out`, which is not cleared here, so callers pass an empty
        // string.
        if (!take('"')) {
            return false;
        }
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '"') {
                return true;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) {
                return false;
            }
            char e = text_[pos_++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp)) {
                        return false;
                    }
                    if (cp >= 0xD800 && cp < 0xDC00 && pos_ + 1 < text_.size() &&
                        text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
                        pos_ += 2;
                        std::uint32_t low = 0;
                        if (!hex4(low)) {
                            return false;
                        }
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    // Quote, backslash and slash stand for themselves after a backslash.
                    out += e;
                    break;
            }
        }
        return false;
    }

    // Skips one value of any kind; false on malformed text.
    bool skip_value() {
        if (at_end()) {
            return false;
        }
        char c = text_[pos_];
        if (c == '"') {
            std::string ignored;
            return string(ignored);
        }
        if (c == '{' || c == '[') {
            // One counter serves both bracket kinds. Strings are read whole so that brackets
            // inside them do not count: [{"a":"]"}] goes 1, 2, 1, 0 and ends just past the last
            // bracket.
            int depth = 0;
            while (pos_ < text_.size()) {
                char d = text_[pos_];
                if (d == '"') {
                    std::string ignored;
                    if (!string(ignored)) {
                        return false;
                    }
                    continue;
                }
                ++pos_;
                if (d == '{' || d == '[') {
                    ++depth;
                } else if (d == '}' || d == ']') {
                    if (--depth == 0) {
                        return true;
                    }
                }
            }
            return false;
        }
        // A number, true, false or null: up to the next delimiter.
        std::size_t start = pos_;
        while (pos_ < text_.size()) {
            char d = text_[pos_];
            if (d == ',' || d == '}' || d == ']' || d == ' ' || d == '\t' || d == '\n' ||
                d == '\r') {
                // The delimiter is left unread, because raw_member still has to see the comma or
                // closing brace.
                break;
            }
            ++pos_;
        }
        return pos_ > start;
    }

private:
    // Shifts four digits of either case into `out`, which must be 0 on entry or its old bits would
    // remain above them.
    bool hex4(std::uint32_t& out) {
        if (pos_ + 4 > text_.size()) {
            return false;
        }
        for (int i = 0; i < 4; ++i) {
            char h = text_[pos_++];
            out <<= 4;
            if (h >= '0' && h <= '9') {
                out |= static_cast<std::uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                out |= static_cast<std::uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                out |= static_cast<std::uint32_t>(h - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    // Picks the sequence length by the size of `cp`; 0xE9 takes two bytes, 0xC3 0xA9.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string_view> raw_member(std::string_view text, std::string_view key) {
    Scanner s(text);
    s.skip_space();
    if (!s.take('{')) {
        return std::nullopt;
    }
    s.skip_space();
    if (s.take('}')) {
        return std::nullopt;
    }
    while (!s.at_end()) {
        s.skip_space();
        std::string name;
        if (!s.string(name)) {
            return std::nullopt;
        }
        s.skip_space();
        if (!s.take(':')) {
            return std::nullopt;
        }
        s.skip_space();
        // Taken after the white space, so the span starts at the value itself: in {"a": [1, 2] }
        // it runs from 6 to 12.
        std::size_t start = s.pos();
        if (!s.skip_value()) {
            return std::nullopt;
        }
        if (name == key) {
            // The result is a view into the caller's text and is valid only as long as that text
            // is.
            return text.substr(start, s.pos() - start);
        }
        s.skip_space();
        // After the last member a closing brace stands here, so this is also the normal way out
        // for an absent key.
        if (!s.take(',')) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace norvo_json
