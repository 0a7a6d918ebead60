#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

/// Writes JSON text with keys in the order the caller gives them, compact or in the pretty
/// form (two spaces a level, "key": value). Strings are escaped as a strict reader expects:
/// quote, backslash and control characters; everything else stays as UTF-8. The text written
/// is always UTF-8: each ill-formed sequence in a key, a string or raw text is written as
/// U+FFFD, and the writer remembers the first field where that happened, for callers that
/// must refuse such a message rather than send it changed.
namespace norvo_json {

template <class T>
struct Codec;

enum class Style { compact, pretty };

class Writer {
public:
    explicit Writer(std::string& out, Style style = Style::compact) : out_(out), style_(style) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);

    void string(std::string_view s);
    void boolean(bool b);
    void null();
    void number(std::int64_t n);
    void number(std::uint64_t n);
    /// Shortest text that reads back as the same double, always with a decimal point or an
    /// exponent ("1.0", "1e20", "1.5e-7"); a value that is not finite is written as null.
    void number(double d);
    /// Writes an already encoded JSON value as it stands.
    void raw(std::string_view json);
    /// Writes a parsed value; objects keep their stored member order.
    void value(boost::json::value const& v);

    /// Writes one member of an object through its Codec.
    template <class T>
    void field(std::string_view k, T const& v) {
        key(k);
        Codec<std::remove_cvref_t<T>>::write(*this, v);
    }

    void field(std::string_view k, char const* v) {
        key(k);
        string(v);
    }

    void field(std::string_view k, std::string_view v) {
        key(k);
        string(v);
    }

    /// An absent value is left out, never written as null.
    template <class T>
    void field(std::string_view k, std::optional<T> const& v) {
        if (v) {
            field(k, *v);
        }
    }

    /// Leaves out an empty list or text, false or 0.
    template <class T>
    void field_unless_empty(std::string_view k, T const& v) {
        if constexpr (requires { v.empty(); }) {
            if (!v.empty()) {
                field(k, v);
            }
        } else {
            if (v != T{}) {
                field(k, v);
            }
        }
    }

    /// Writes one element of an array through its Codec.
    template <class T>
    void element(T const& v) {
        Codec<std::remove_cvref_t<T>>::write(*this, v);
    }

    std::string& out() { return out_; }

    /// The key of the first field whose text was not UTF-8 and was written with U+FFFD in its
    /// place (the nearest key written before it; "" for a value outside any object), or nullopt
    /// when everything written was UTF-8. The note finds a plain key again in `out`, so a
    /// caller must not shorten `out` while it writes through the writer.
    std::optional<std::string> const& invalid_utf8_field() const { return invalid_field_; }

private:
    void before_value();
    void newline();
    void note_invalid(std::string_view field);

    std::string& out_;
    Style style_;

    // The last key written, for the note of a later text that is not UTF-8. A key written as it
    // stands is found again in the text written (which callers only add to), so nothing of it
    // is copied; a key that needed escapes is copied into a string.
    class LastKey {
    public:
        void written_at(std::size_t at, std::size_t size) {
            at_ = at;
            size_ = size;
        }

        void set(std::string_view k) {
            long_.assign(k);
            at_ = in_long;
        }

        std::string_view get(std::string const& out) const {
            if (at_ == in_long) {
                return long_;
            }
            return at_ + size_ <= out.size() ? std::string_view(out).substr(at_, size_)
                                             : std::string_view();
        }

    private:
        static constexpr std::size_t in_long = static_cast<std::size_t>(-1);
        std::size_t at_ = 0;
        std::size_t size_ = 0;
        std::string long_;
    };

    LastKey last_key_;
    std::optional<std::string> invalid_field_;

    // Whether each open container has members yet, as a stack of bits: the first 64 levels in
    // a word, so that writing small messages allocates nothing, deeper ones in a vector.
    class MemberStack {
    public:
        bool empty() const { return depth_ == 0; }

        std::size_t size() const { return depth_; }

        void push() {
            if (depth_ >= 64) {
                deep_.push_back(false);
            } else {
                bits_ &= ~(std::uint64_t{1} << depth_);
            }
            ++depth_;
        }

        bool top() const {
            std::size_t i = depth_ - 1;
            return i >= 64 ? deep_.back() : ((bits_ >> i) & 1) != 0;
        }

        void mark() {
            std::size_t i = depth_ - 1;
            if (i >= 64) {
                deep_.back() = true;
            } else {
                bits_ |= std::uint64_t{1} << i;
            }
        }

        bool pop() {
            bool had = top();
            --depth_;
            if (depth_ >= 64) {
                deep_.pop_back();
            }
            return had;
        }

    private:
        std::uint64_t bits_ = 0;
        std::size_t depth_ = 0;
        std::vector<bool> deep_;
    };

    MemberStack has_members_;
    bool after_key_ = false;
};

/// Appends the escaped, quoted form of `s`, each ill-formed UTF-8 sequence as U+FFFD. Returns
/// false when there was one.
bool write_escaped(std::string& out, std::string_view s);

/// Appends the decimal digits of `n`.
void write_number(std::string& out, std::uint64_t n);

}  // namespace norvo_json
