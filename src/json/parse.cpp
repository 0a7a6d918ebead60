#include "json/parse.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

namespace norvo_json {

namespace json = boost::json;
using json::error_code;
using json::string_view;

namespace {

// Line (from 1) and column of the place where reading stopped: `end` counts the bytes read
// through the last one looked at, so the column of the first byte of a line is 1.
void place(std::string_view text, std::size_t end, std::size_t& line, std::size_t& column) {
    std::size_t offset = end;
    offset = std::min(offset, text.size());
    line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    column = offset - line_start;
}

// Handlers return false with this code to stop the parser on purpose.
error_code stopped() { return json::make_error_code(json::error::exception); }

// Builds the value and refuses a key that its object already holds.
class BuildHandler {
public:
    explicit BuildHandler(DuplicateKeys duplicates) : duplicates_(duplicates) {}

    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    json::value result;
    std::optional<std::string> duplicate;  // the key given twice
    bool out_of_range = false;             // a number too large for a double
    std::vector<bool> in_object;           // one per open container, for EOF messages

    bool on_document_begin(error_code&) { return true; }

    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code&) {
        containers_.emplace_back(json::object());
        keys_.emplace_back();
        in_object.push_back(true);
        return true;
    }

    bool on_object_end(std::size_t, error_code& ec) {
        json::value v = std::move(containers_.back());
        containers_.pop_back();
        keys_.pop_back();
        in_object.pop_back();
        return add(std::move(v), ec);
    }

    bool on_array_begin(error_code&) {
        containers_.emplace_back(json::array());
        in_object.push_back(false);
        return true;
    }

    bool on_array_end(std::size_t, error_code& ec) {
        json::value v = std::move(containers_.back());
        containers_.pop_back();
        in_object.pop_back();
        return add(std::move(v), ec);
    }

    bool on_key_part(string_view s, std::size_t, error_code&) {
        keys_.back().append(s);
        return true;
    }

    bool on_key(string_view s, std::size_t, error_code& ec) {
        auto& key = keys_.back();
        key.append(s);
        if (duplicates_ == DuplicateKeys::refuse && containers_.back().get_object().contains(key)) {
            duplicate = std::string(key);
            ec = stopped();
            return false;
        }
        return true;
    }

    bool on_string_part(string_view s, std::size_t, error_code&) {
        text_.append(s);
        return true;
    }

    bool on_string(string_view s, std::size_t, error_code& ec) {
        if (text_.empty()) {
            return add(json::string(s), ec);
        }
        text_.append(s);
        json::value v(std::move(text_));
        text_ = json::string();
        return add(std::move(v), ec);
    }

    bool on_number_part(string_view s, error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }

    bool on_int64(std::int64_t i, string_view, error_code& ec) {
        number_.clear();
        return add(i, ec);
    }

    bool on_uint64(std::uint64_t u, string_view, error_code& ec) {
        number_.clear();
        return add(u, ec);
    }

    // Boost's own conversion may miss the nearest double by one unit; from_chars does not, so
    // every value writes back to the same text.
    bool on_double(double, string_view s, error_code& ec) {
        number_.append(s.data(), s.size());
        double d = 0;
        auto r = std::from_chars(number_.data(), number_.data() + number_.size(), d);
        number_.clear();
        if (r.ec != std::errc() || !std::isfinite(d)) {
            out_of_range = true;
            ec = stopped();
            return false;
        }
        return add(d, ec);
    }

    bool on_bool(bool b, error_code& ec) { return add(b, ec); }

    bool on_null(error_code& ec) { return add(nullptr, ec); }

    bool on_comment_part(string_view, error_code&) { return true; }

    bool on_comment(string_view, error_code&) { return true; }

private:
    bool add(json::value&& v, error_code&) {
        if (containers_.empty()) {
            result = std::move(v);
            return true;
        }
        auto& top = containers_.back();
        if (auto* a = top.if_array()) {
            a->emplace_back(std::move(v));
        } else {
            auto& key = keys_.back();
            // A repeated key, where the text may hold one, keeps its first place and last value.
            top.get_object().insert_or_assign(key, std::move(v));
            key.clear();
        }
        return true;
    }

    DuplicateKeys duplicates_;
    std::vector<json::value> containers_;
    std::vector<json::string> keys_;  // the pending key of each open object
    json::string text_;               // a string arriving in parts
    std::string number_;              // a number arriving in parts
};

// The common road: builds the value as Boost's own parser does, in objects of exact size, and
// only counts each object's members. Boost keeps the last of duplicated keys, so an object that
// came out smaller than its count had one; any failure is then read again by BuildHandler,
// which names it.
class FastHandler {
public:
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    FastHandler(unsigned char* buffer, std::size_t size) : st(json::storage_ptr(), buffer, size) {
        st.reset();
    }

    json::value_stack st;
    std::vector<std::size_t> object_sizes;  // member counts, in the order objects close

    bool on_document_begin(error_code&) { return true; }

    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code&) { return true; }

    bool on_object_end(std::size_t n, error_code&) {
        st.push_object(n);
        object_sizes.push_back(n);
        return true;
    }

    bool on_array_begin(error_code&) { return true; }

    bool on_array_end(std::size_t n, error_code&) {
        st.push_array(n);
        return true;
    }

    bool on_key_part(string_view s, std::size_t, error_code&) {
        st.push_chars(s);
        return true;
    }

    bool on_key(string_view s, std::size_t, error_code&) {
        st.push_key(s);
        return true;
    }

    bool on_string_part(string_view s, std::size_t, error_code&) {
        st.push_chars(s);
        return true;
    }

    bool on_string(string_view s, std::size_t, error_code&) {
        st.push_string(s);
        return true;
    }

    bool on_number_part(string_view s, error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }

    bool on_int64(std::int64_t i, string_view, error_code&) {
        number_.clear();
        st.push_int64(i);
        return true;
    }

    bool on_uint64(std::uint64_t u, string_view, error_code&) {
        number_.clear();
        st.push_uint64(u);
        return true;
    }

    bool on_double(double, string_view s, error_code& ec) {
        double d = 0;
        std::from_chars_result r;
        if (number_.empty()) {
            r = std::from_chars(s.data(), s.data() + s.size(), d);
        } else {
            number_.append(s.data(), s.size());
            r = std::from_chars(number_.data(), number_.data() + number_.size(), d);
            number_.clear();
        }
        if (r.ec != std::errc() || !std::isfinite(d)) {
            ec = stopped();
            return false;
        }
        st.push_double(d);
        return true;
    }

    bool on_bool(bool b, error_code&) {
        st.push_bool(b);
        return true;
    }

    bool on_null(error_code&) {
        st.push_null();
        return true;
    }

    bool on_comment_part(string_view, error_code&) { return true; }

    bool on_comment(string_view, error_code&) { return true; }

private:
    std::string number_;
};

// Walks the objects in the order they closed and compares each with its member count.
class SizeCheck {
public:
    explicit SizeCheck(std::vector<std::size_t> const& sizes) : sizes_(sizes) {}

    bool all_match(json::value const& root) { return walk(root) && next_ == sizes_.size(); }

private:
    bool walk(json::value const& v) {
        if (auto const* a = v.if_array()) {
            for (auto const& item : *a) {
                if (!walk(item)) {
                    return false;
                }
            }
        } else if (auto const* o = v.if_object()) {
            for (auto const& kv : *o) {
                if (!walk(kv.value())) {
                    return false;
                }
            }
            if (next_ >= sizes_.size() || sizes_[next_] != o->size()) {
                return false;
            }
            ++next_;
        }
        return true;
    }

    std::vector<std::size_t> const& sizes_;
    std::size_t next_ = 0;
};

// Follows the parse with the path of the current value, and stops where the value at `target`
// ends.
class LocateHandler {
public:
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    explicit LocateHandler(std::vector<Error::Segment> const& target) : target_(target) {}

    // How the parser's stopping offset relates to the end of the value found: it rests on
    // the closing quote or bracket, just past a number, or at the start of a literal.
    enum class End { closer, number, literal };
    bool found = false;
    End end = End::closer;
    std::size_t literal_length = 0;

    bool on_document_begin(error_code&) { return true; }

    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code&) {
        frames_.push_back(Frame{true, {}, 0});
        return true;
    }

    bool on_object_end(std::size_t, error_code& ec) {
        frames_.pop_back();
        return done(ec);
    }

    bool on_array_begin(error_code&) {
        frames_.push_back(Frame{false, {}, 0});
        return true;
    }

    bool on_array_end(std::size_t, error_code& ec) {
        frames_.pop_back();
        return done(ec);
    }

    bool on_key_part(string_view s, std::size_t, error_code&) {
        part_.append(s);
        return true;
    }

    bool on_key(string_view s, std::size_t, error_code&) {
        part_.append(s);
        frames_.back().key = std::move(part_);
        part_.clear();
        return true;
    }

    bool on_string_part(string_view, std::size_t, error_code&) { return true; }

    bool on_string(string_view, std::size_t, error_code& ec) { return done(ec); }

    bool on_number_part(string_view, error_code&) { return true; }

    bool on_int64(std::int64_t, string_view, error_code& ec) { return done(ec, End::number); }

    bool on_uint64(std::uint64_t, string_view, error_code& ec) { return done(ec, End::number); }

    bool on_double(double, string_view, error_code& ec) { return done(ec, End::number); }

    bool on_bool(bool b, error_code& ec) { return done(ec, End::literal, b ? 4 : 5); }

    bool on_null(error_code& ec) { return done(ec, End::literal, 4); }

    bool on_comment_part(string_view, error_code&) { return true; }

    bool on_comment(string_view, error_code&) { return true; }

private:
    struct Frame {
        bool object;
        std::string key;
        std::size_t index;
    };

    bool at_target() const {
        if (frames_.size() != target_.size()) {
            return false;
        }
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            auto const& f = frames_[i];
            if (f.object) {
                auto const* key = std::get_if<std::string>(&target_[i]);
                if (key == nullptr || *key != f.key) {
                    return false;
                }
            } else {
                auto const* index = std::get_if<std::size_t>(&target_[i]);
                if (index == nullptr || *index != f.index) {
                    return false;
                }
            }
        }
        return true;
    }

    bool done(error_code& ec, End kind = End::closer, std::size_t length = 0) {
        if (at_target()) {
            found = true;
            end = kind;
            literal_length = length;
            ec = stopped();
            return false;
        }
        if (!frames_.empty() && !frames_.back().object) {
            ++frames_.back().index;
        }
        return true;
    }

    std::vector<Error::Segment> const& target_;
    std::vector<Frame> frames_;
    std::string part_;
};

std::string syntax_text(error_code const& ec, std::vector<bool> const& in_object) {
    using json::error;
    if (ec == error::incomplete) {
        if (in_object.empty()) {
            return "EOF while parsing a value";
        }
        return in_object.back() ? "EOF while parsing an object" : "EOF while parsing a list";
    }
    if (ec == error::extra_data) {
        return "trailing characters";
    }
    if (ec == error::too_deep) {
        return "recursion limit exceeded";
    }
    if (ec == error::exponent_overflow) {
        return "number out of range";
    }
    if (ec == error::illegal_leading_surrogate || ec == error::illegal_trailing_surrogate) {
        return "lone leading surrogate in hex escape";
    }
    if (ec == error::expected_hex_digit || ec == error::invalid_escape) {
        return "invalid escape";
    }
    if (ec == error::object_too_large || ec == error::array_too_large ||
        ec == error::key_too_large || ec == error::string_too_large) {
        return "value too large";
    }
    if (ec == error::syntax) {
        return "expected value";
    }
    return ec.message();
}

}  // namespace

namespace {

// The careful road, taken when the common one failed: reads the text again, refusing a
// duplicated key where it stands, so that a failure is named with its place.
Result<json::value> parse_carefully(std::string_view text, json::parse_options const& opt,
                                    DuplicateKeys duplicates) {
    json::basic_parser<BuildHandler> p(opt, duplicates);
    error_code ec;
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && !p.done()) {
        ec = json::error::incomplete;
    }
    if (ec) {
        auto& h = p.handler();
        Error e = h.duplicate      ? duplicate_field(*h.duplicate)
                  : h.out_of_range ? custom("number out of range")
                                   : custom(syntax_text(ec, h.in_object));
        // At the end of the text the last byte read is the place; otherwise the byte refused.
        bool at_end = ec == json::error::incomplete && !h.duplicate && !h.out_of_range;
        place(text, at_end ? n : n + 1, e.line, e.column);
        return std::unexpected(std::move(e));
    }
    // write_some stops after one whole value; only white space may follow it.
    auto rest = text.find_first_not_of(" \t\r\n", n);
    if (rest != std::string_view::npos) {
        Error e = custom("trailing characters");
        place(text, rest + 1, e.line, e.column);
        return std::unexpected(std::move(e));
    }
    return std::move(p.handler().result);
}

}  // namespace

Result<json::value> parse(std::string_view text, Limits limits) {
    if (text.size() > limits.max_bytes) {
        return std::unexpected(custom("the JSON text is larger than the " +
                                      std::to_string(limits.max_bytes) + " bytes allowed"));
    }
    json::parse_options opt;
    opt.max_depth = limits.max_depth;
    unsigned char buffer[4096];
    json::basic_parser<FastHandler> p(opt, buffer, sizeof buffer);
    error_code ec;
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (ec || !p.done() || text.find_first_not_of(" \t\r\n", n) != std::string_view::npos) {
        return parse_carefully(text, opt, limits.duplicate_keys);
    }
    json::value v = p.handler().st.release();
    if (limits.duplicate_keys == DuplicateKeys::refuse &&
        !SizeCheck(p.handler().object_sizes).all_match(v)) {
        return parse_carefully(text, opt, limits.duplicate_keys);
    }
    return v;
}

void locate(std::string_view text, Error& error) {
    json::basic_parser<LocateHandler> p(json::parse_options{}, error.segments);
    error_code ec;
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    auto const& h = p.handler();
    if (!h.found) {
        return;
    }
    switch (h.end) {
        case LocateHandler::End::closer:
            n += 1;
            break;
        case LocateHandler::End::number:
            break;
        case LocateHandler::End::literal:
            n += h.literal_length;
            break;
    }
    place(text, n, error.line, error.column);
}

}  // namespace norvo_json
