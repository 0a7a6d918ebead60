#include "json/parse.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "base/assert.hpp"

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

// Whether a number that from_chars found out of range is too large rather than too small: the
// decimal exponent of its first significant digit. Only the extremes are out of range, so the
// sign of that exponent tells them apart.
bool overflows(std::string_view s) {
    std::size_t i = s.starts_with('-') ? 1 : 0;
    std::int64_t magnitude = 0;  // position of the first significant digit, from the point
    bool significant = false;
    bool after_point = false;
    for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
        if (s[i] == '.') {
            after_point = true;
        } else if (significant) {
            magnitude += after_point ? 0 : 1;
        } else if (s[i] != '0') {
            significant = true;
            magnitude = after_point ? magnitude : 1;
        } else if (after_point) {
            --magnitude;
        }
    }
    std::int64_t exponent = 0;
    if (i < s.size()) {
        ++i;
        bool negative = i < s.size() && s[i] == '-';
        i += (i < s.size() && (s[i] == '-' || s[i] == '+')) ? 1 : 0;
        for (; i < s.size(); ++i) {
            exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
        }
        exponent = negative ? -exponent : exponent;
    }
    return magnitude + exponent > 0;
}

// The nearest double to a number's text: from_chars rounds exactly, so every value writes back
// to the same text. A number too small for a double reads as zero of its sign, one too large
// as an infinity, which the codec of a known field refuses; under a key that no record reads it
// costs nothing.
double to_double(std::string_view s) {
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    if (r.ec == std::errc()) {
        return d;
    }
    bool const negative = s.starts_with('-');
    if (overflows(s)) {
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    return negative ? -0.0 : 0.0;
}

// Seeds the hash of OpenKeys once a process, so a sender cannot prepare keys that collide.
std::uint64_t key_seed() {
    static std::uint64_t const seed = [] {
        std::random_device device;
        return (std::uint64_t{device()} << 32) ^ device();
    }();
    return seed;
}

std::atomic<bool> keys_hash_alike{false};

// The keys of the open objects, to find one that its object already holds. A key that lies
// whole in the text is put off: it is only noted, and checked with the others put off when its
// object closes, or before anything that must come after it (a key that must be checked at
// once, a failure). A repeat is always the first in the text: the outer objects' keys put off,
// all read before the inner object began, are checked before a repeat inside it is named.
//
// An object of a few keys compares them one by one. A larger one's check builds its table of
// hashes once, at its full size, hashing and fetching the slots of the keys ahead while it
// places the current one; a large table outgrows the caches, and a table grown key by key
// would wait on memory at every key and every doubling. Keys read from the text are not copied:
// only those with escapes or in parts are. Buffers and tables stay from object to object, so a
// text of many objects allocates only for its largest.
class OpenKeys {
public:
    /// A key found again: its bytes, and where its closing quote is in the text when that is
    /// known.
    struct Repeat {
        std::string_view key;
        std::optional<std::size_t> end;
    };

    /// `text`: the text that keys given by offset lie in.
    explicit OpenKeys(std::string_view text = {})
        : source_(text), seed_(key_seed()), alike_(keys_hash_alike.load()) {}

    void open() { frames_.push_back(Frame{keys_.size(), copies_.size(), no_table, 0}); }

    /// Closes the innermost object after checking the keys put off in it: whether one of
    /// them, or one put off before it in an outer object, is a repeat (repeat() names it).
    bool close() {
        if (check_from(frames_.size() - 1)) {
            return true;
        }
        auto const& f = frames_.back();
        copies_.resize(f.copies_start);
        keys_.resize(f.first_key);
        if (f.table != no_table) {
            --tables_used_;
        }
        frames_.pop_back();
        return false;
    }

    /// Whether a key has begun in parts.
    bool in_parts() const { return key_open_; }

    /// Adds a part of a key arriving in pieces.
    void part(std::string_view s) {
        if (!key_open_) {
            key_start_ = copies_.size();
            key_open_ = true;
        }
        copies_.insert(copies_.end(), s.begin(), s.end());
    }

    /// Ends a key that lies whole in the text, in [at, at + size) with its closing quote at
    /// at + size, and came in no parts: it is put off.
    void put_off(std::size_t at, std::size_t size) {
        NORVO_ASSERT(!key_open_);
        keys_.push_back(Key{at, static_cast<std::uint32_t>(size), 0});
    }

    /// Ends a key read by part(), whose last piece is `last`, and checks it at once with every
    /// key before it; `end` is its closing quote's offset in the text, where known. Whether a
    /// repeat is known now.
    [[gnu::noinline]] bool check_now(std::string_view last, std::optional<std::size_t> end) {
        part(last);
        key_open_ = false;
        keys_.push_back(
            Key{key_start_ | copied, static_cast<std::uint32_t>(copies_.size() - key_start_), 0});
        last_end_ = end;
        return check_from(frames_.size() - 1);
    }

    /// Checks the keys put off in every open object, outermost first: whether one is a repeat
    /// (repeat() names the first).
    bool check_all() {
        for (std::size_t j = 0; j < frames_.size(); ++j) {
            if (check(j)) {
                return true;
            }
        }
        return false;
    }

    /// The repeat last found; good until the next call.
    Repeat const& repeat() const { return repeat_; }

    std::size_t depth() const { return frames_.size(); }

private:
    // Up to this many keys an object's keys are compared one by one.
    static constexpr std::size_t linear_keys = 8;
    static constexpr std::size_t first_slots = 64;
    // How many keys ahead of the one placed a check fetches the slot of.
    static constexpr std::size_t ahead = 16;
    static constexpr std::size_t no_table = std::numeric_limits<std::size_t>::max();
    // Marks a key's offset as one into copies_ rather than into the text.
    static constexpr std::size_t copied = std::size_t{1} << 63;

    static_assert(json::string::max_size() <= std::numeric_limits<std::uint32_t>::max());

    struct Key {
        std::size_t at;  // offset into the text, or into copies_ with `copied` set
        std::uint32_t size;
        std::uint32_t hash;  // set once the key is in its object's table
    };

    struct Frame {
        std::size_t first_key;     // index into keys_
        std::size_t copies_start;  // offset into copies_
        std::size_t table;         // index into tables_, or no_table
        std::size_t checked;       // the object's first keys that are checked
    };

    std::string_view bytes(Key const& k) const {
        return (k.at & copied) != 0 ? std::string_view(copies_.data() + (k.at & ~copied), k.size)
                                    : std::string_view(source_.data() + k.at, k.size);
    }

    // Keys of one object that differ mostly differ in their last byte (k1, k2, ...), which is
    // compared first.
    bool same(Key const& a, Key const& b) const {
        if (a.size != b.size) {
            return false;
        }
        if (a.size == 0) {
            return true;
        }
        char const* x = bytes(a).data();
        char const* y = bytes(b).data();
        return x[a.size - 1] == y[a.size - 1] && std::memcmp(x, y, a.size - 1) == 0;
    }

    // Records the repeat keys_[index]. Keys with copied bytes are checked as they come, so a
    // copied repeat is always the key check_now() was given.
    bool found(std::size_t index) {
        auto const& k = keys_[index];
        repeat_ = Repeat{
            bytes(k), (k.at & copied) != 0 ? last_end_ : std::optional<std::size_t>(k.at + k.size)};
        return true;
    }

    // Checks the unchecked keys of the open object j; on a repeat, those of the objects around
    // it are checked first, as they were read before it.
    [[gnu::noinline]] bool check_from(std::size_t j) {
        if (!check(j)) {
            return false;
        }
        Repeat const inner = repeat_;
        for (std::size_t i = 0; i < j; ++i) {
            if (check(i)) {
                return true;
            }
        }
        repeat_ = inner;
        return true;
    }

    // Checks the unchecked keys of the open object j, in their order: whether one repeats a
    // key before it (repeat() names the first).
    bool check(std::size_t j) {
        auto& f = frames_[j];
        std::size_t const first = f.first_key;
        std::size_t const n =
            (j + 1 < frames_.size() ? frames_[j + 1].first_key : keys_.size()) - first;
        if (f.checked == n) {
            return false;
        }
        if (n <= linear_keys) {
            for (std::size_t r = f.checked; r < n; ++r) {
                for (std::size_t q = 0; q < r; ++q) {
                    if (same(keys_[first + q], keys_[first + r])) {
                        f.checked = r;
                        return found(first + r);
                    }
                }
            }
            f.checked = n;
            return false;
        }
        NORVO_ASSERT(n < std::numeric_limits<std::uint32_t>::max());
        prepare_table(f, n);
        auto& slots = tables_[f.table];
        std::size_t const mask = slots.size() - 1;
        auto fetch = [&](std::size_t r) {
            auto& k = keys_[first + r];
            k.hash = hash(bytes(k));
            __builtin_prefetch(&slots[k.hash & mask], 1);
        };
        for (std::size_t r = f.checked; r < std::min(n, f.checked + ahead); ++r) {
            fetch(r);
        }
        for (std::size_t r = f.checked; r < n; ++r) {
            if (r + ahead < n) {
                fetch(r + ahead);
            }
            if (insert(slots, mask, first, first + r)) {
                f.checked = r;
                return found(first + r);
            }
        }
        f.checked = n;
        return false;
    }

    // Gives object f a table with room for its n keys, holding its checked ones.
    void prepare_table(Frame& f, std::size_t n) {
        if (f.table != no_table && n * 4 <= tables_[f.table].size() * 3) {
            return;
        }
        std::size_t want = first_slots;
        while (n * 4 > want * 3) {
            want *= 2;
        }
        if (f.table == no_table) {
            f.table = tables_used_++;
            if (tables_.size() < tables_used_) {
                tables_.emplace_back();
            }
            auto& slots = tables_[f.table];
            slots.assign(want, 0);
            for (std::size_t r = 0; r < f.checked; ++r) {
                auto& k = keys_[f.first_key + r];
                k.hash = hash(bytes(k));
                place_key(slots, r + 1, k.hash);
            }
            return;
        }
        auto& slots = tables_[f.table];
        spare_.assign(want, 0);
        for (std::uint64_t slot : slots) {
            if (slot != 0) {
                place_key(spare_, slot >> 32, static_cast<std::uint32_t>(slot));
            }
        }
        slots.swap(spare_);
    }

    // Puts keys_[index] in `slots`, the table of the object whose keys begin at `first`, or
    // finds it there: whether it was there.
    bool insert(std::vector<std::uint64_t>& slots, std::size_t mask, std::size_t first,
                std::size_t index) {
        std::uint32_t const h = keys_[index].hash;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            std::uint64_t& slot = slots[i];
            if (slot == 0) {
                slot = (std::uint64_t{index - first + 1} << 32) | h;
                return false;
            }
            if (static_cast<std::uint32_t>(slot) == h &&
                same(keys_[first + (slot >> 32) - 1], keys_[index])) {
                return true;
            }
        }
    }

    std::uint32_t hash(std::string_view k) const {
        if (alike_) [[unlikely]] {
            return 0;
        }
        auto mix = [](std::uint64_t h, std::uint64_t c) {
            h = (h ^ c) * 0xbf58476d1ce4e5b9;
            return h ^ (h >> 31);
        };
        auto load = [&](std::size_t at, auto width) {
            decltype(width) c;
            std::memcpy(&c, k.data() + at, sizeof c);
            return std::uint64_t{c};
        };
        // The size is in the seed, so the tail may be read as words that overlap.
        std::size_t const n = k.size();
        std::uint64_t h = seed_ ^ (n * 0x9e3779b97f4a7c15);
        if (n >= 8) {
            std::size_t i = 0;
            for (; i + 8 <= n; i += 8) {
                h = mix(h, load(i, std::uint64_t{}));
            }
            if (i < n) {
                h = mix(h, load(n - 8, std::uint64_t{}));
            }
        } else if (n >= 4) {
            h = mix(h, load(0, std::uint32_t{}) | (load(n - 4, std::uint32_t{}) << 32));
        } else if (n > 0) {
            h = mix(h, load(0, std::uint8_t{}) | (load(n / 2, std::uint8_t{}) << 8) |
                           (load(n - 1, std::uint8_t{}) << 16));
        }
        h = (h ^ (h >> 29)) * 0x94d049bb133111eb;
        return static_cast<std::uint32_t>(h ^ (h >> 32));
    }

    // Places the key numbered `number` (from 1) of its object, with hash `h`, in `slots`.
    static void place_key(std::vector<std::uint64_t>& slots, std::uint64_t number,
                          std::uint32_t h) {
        std::size_t const mask = slots.size() - 1;
        std::size_t i = h & mask;
        while (slots[i] != 0) {
            i = (i + 1) & mask;
        }
        slots[i] = (number << 32) | h;
    }

    std::string_view source_;
    std::uint64_t seed_;
    bool alike_;
    boost::container::small_vector<char, 512> copies_;  // the keys with escapes or in parts
    boost::container::small_vector<Key, 64> keys_;
    boost::container::small_vector<Frame, 16> frames_;
    std::vector<std::vector<std::uint64_t>> tables_;  // the first tables_used_ are in use
    std::size_t tables_used_ = 0;
    std::vector<std::uint64_t> spare_;  // the other half of a growing table
    Repeat repeat_{};
    std::optional<std::size_t> last_end_;  // of the key check_now() was given
    std::size_t key_start_ = 0;
    bool key_open_ = false;
};

// Builds the value as Boost's own parser does, in objects of exact size, and finds on the way
// what a strict reading refuses, with its place: a key that its object already holds.
class Handler {
public:
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    Handler(unsigned char* buffer, std::size_t size, std::string_view text,
            DuplicateKeys duplicates, std::size_t keep_last_depth, std::size_t* members = nullptr)
        : st(json::storage_ptr(), buffer, size)
        , text_(text)
        , track_(duplicates == DuplicateKeys::refuse || keep_last_depth > 0)
        , keep_depth_(duplicates == DuplicateKeys::keep_last ? keep_last_depth : 0)
        , members_(members)
        , keys_(text) {
        st.reset();
    }

    json::value_stack st;
    std::optional<std::string> duplicate;      // the key given twice
    std::optional<std::size_t> duplicate_end;  // its closing quote, when the parse went past it
    // One per open container, for EOF messages; inline so that small texts allocate nothing.
    boost::container::small_vector<bool, 32> in_object;

    bool on_document_begin(error_code&) { return true; }

    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code&) {
        in_object.push_back(true);
        if (track_) {
            keys_.open();
        }
        return true;
    }

    bool on_object_end(std::size_t n, error_code& ec) {
        in_object.pop_back();
        if (track_ && keys_.close()) {
            return stop(ec);
        }
        if (members_ != nullptr) {
            *members_ += n;
        }
        st.push_object(n);
        return true;
    }

    bool on_array_begin(error_code&) {
        in_object.push_back(false);
        return true;
    }

    bool on_array_end(std::size_t n, error_code&) {
        in_object.pop_back();
        st.push_array(n);
        return true;
    }

    bool on_key_part(string_view s, std::size_t, error_code&) {
        if (refusing()) {
            keys_.part(s);
        }
        st.push_chars(s);
        return true;
    }

    bool on_key(string_view s, std::size_t, error_code& ec) {
        if (refusing()) {
            // A key read straight from the text ends at its closing quote there; one with
            // escapes comes from the parser's own buffer.
            bool const in_text =
                std::less_equal<>{}(text_.data(), s.data()) &&
                std::less_equal<>{}(s.data() + s.size(), text_.data() + text_.size());
            std::size_t const at = in_text ? static_cast<std::size_t>(s.data() - text_.data()) : 0;
            if (in_text && !keys_.in_parts()) {
                keys_.put_off(at, s.size());
            } else if (keys_.check_now(
                           s, in_text ? std::optional<std::size_t>(at + s.size()) : std::nullopt)) {
                return stop(ec);
            }
        }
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

    bool on_double(double, string_view s, error_code&) {
        if (number_.empty()) {
            st.push_double(to_double(s));
        } else {
            number_.append(s.data(), s.size());
            st.push_double(to_double(number_));
            number_.clear();
        }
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

    /// After the parser stopped on a fault of its own: whether a key put off before it was
    /// a repeat, which then comes first.
    bool repeat_before_fault() {
        if (!track_ || duplicate || !keys_.check_all()) {
            return false;
        }
        duplicate = std::string(keys_.repeat().key);
        duplicate_end = keys_.repeat().end;
        return true;
    }

private:
    // Whether the innermost object refuses a repeated key; the objects that keep the last
    // value of one need no record of their keys.
    bool refusing() const { return track_ && keys_.depth() != keep_depth_; }

    bool stop(error_code& ec) {
        duplicate = std::string(keys_.repeat().key);
        duplicate_end = keys_.repeat().end;
        ec = stopped();
        return false;
    }

    std::string_view text_;
    bool track_;
    std::size_t keep_depth_;  // objects this deep keep a repeated key's last value; 0: none
    std::size_t* members_;    // where given, counts the members of every object read
    OpenKeys keys_;
    std::string number_;  // a number arriving in parts
};

// The members of every object in `v`, however deep.
std::size_t members_in(json::value const& v) {
    std::size_t members = 0;
    boost::container::small_vector<json::value const*, 32> open{&v};
    while (!open.empty()) {
        auto const* at = open.back();
        open.pop_back();
        if (auto const* o = at->if_object()) {
            members += o->size();
            for (auto const& kv : *o) {
                if (kv.value().is_structured()) {
                    open.push_back(&kv.value());
                }
            }
        } else if (auto const* a = at->if_array()) {
            for (auto const& item : *a) {
                if (item.is_structured()) {
                    open.push_back(&item);
                }
            }
        }
    }
    return members;
}

// Builds only what a record reads (see parse_kept). Skipped values are followed by depth alone;
// nothing of them reaches the value stack.
class KeptHandler {
public:
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    KeptHandler(unsigned char* buffer, std::size_t size, KeepKeys const* top)
        : st(json::storage_ptr(), buffer, size), top_(top) {
        st.reset();
    }

    json::value_stack st;
    std::optional<std::string> duplicate;
    std::optional<std::size_t> duplicate_end;  // never set: keys are checked as they come
    boost::container::small_vector<bool, 32> in_object;

    bool repeat_before_fault() { return false; }

    bool on_document_begin(error_code&) { return true; }

    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code&) {
        in_object.push_back(true);
        open(true);
        return true;
    }

    bool on_object_end(std::size_t, error_code&) {
        in_object.pop_back();
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        auto n = frames_.back().size;
        if (frames_.back().mode.kind == Kind::all) {
            bool const repeat = all_keys_.close();
            NORVO_ASSERT(!repeat);  // its keys were all checked as they came
        }
        frames_.pop_back();
        st.push_object(n);
        kept();
        return true;
    }

    bool on_array_begin(error_code&) {
        in_object.push_back(false);
        open(false);
        return true;
    }

    bool on_array_end(std::size_t, error_code&) {
        in_object.pop_back();
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        auto n = frames_.back().size;
        frames_.pop_back();
        st.push_array(n);
        kept();
        return true;
    }

    bool on_key_part(string_view s, std::size_t, error_code&) {
        if (skip_depth_ == 0) {
            key_.append(s.data(), s.size());
        }
        return true;
    }

    bool on_key(string_view s, std::size_t, error_code& ec) {
        if (skip_depth_ > 0) {
            return true;
        }
        std::string_view key(s.data(), s.size());
        if (!key_.empty()) {
            key_.append(s.data(), s.size());
            key = key_;
        }
        auto& f = frames_.back();
        bool ok = f.mode.kind == Kind::keep ? keep_key(f, key) : all_key(f, key);
        if (!ok) {
            duplicate = std::string(key);
            ec = stopped();
            key_.clear();
            return false;
        }
        key_.clear();
        return true;
    }

    bool on_string_part(string_view s, std::size_t, error_code&) {
        if (!skipping()) {
            st.push_chars(s);
        }
        return true;
    }

    bool on_string(string_view s, std::size_t, error_code&) {
        if (!skipping()) {
            st.push_string(s);
            kept();
        }
        return true;
    }

    bool on_number_part(string_view s, error_code&) {
        if (!skipping()) {
            number_.append(s.data(), s.size());
        }
        return true;
    }

    bool on_int64(std::int64_t i, string_view, error_code&) {
        number_.clear();
        if (!skipping()) {
            st.push_int64(i);
            kept();
        }
        return true;
    }

    bool on_uint64(std::uint64_t u, string_view, error_code&) {
        number_.clear();
        if (!skipping()) {
            st.push_uint64(u);
            kept();
        }
        return true;
    }

    bool on_double(double, string_view s, error_code&) {
        if (!skipping()) {
            if (number_.empty()) {
                st.push_double(to_double(s));
            } else {
                number_.append(s.data(), s.size());
                st.push_double(to_double(number_));
            }
            kept();
        }
        number_.clear();
        return true;
    }

    bool on_bool(bool b, error_code&) {
        if (!skipping()) {
            st.push_bool(b);
            kept();
        }
        return true;
    }

    bool on_null(error_code&) {
        if (!skipping()) {
            st.push_null();
            kept();
        }
        return true;
    }

    bool on_comment_part(string_view, error_code&) { return true; }

    bool on_comment(string_view, error_code&) { return true; }

private:
    enum class Kind { skip, keep, all };

    struct Mode {
        Kind kind = Kind::skip;
        KeepKeys const* keys = nullptr;
    };

    struct Frame {
        bool object;
        Mode mode;  // an object's keys, or an array's elements
        std::size_t size = 0;
        std::uint64_t seen = 0;  // listed keys met, by index
        Mode next{};             // the mode of the value after the last key
    };

    // The mode of the value that starts or goes on now.
    Mode current() const {
        if (skip_depth_ > 0) {
            return Mode{};
        }
        if (frames_.empty()) {
            return Mode{Kind::keep, top_};
        }
        auto const& f = frames_.back();
        return f.object ? f.next : f.mode;
    }

    bool skipping() const { return current().kind == Kind::skip; }

    void open(bool object) {
        Mode m = current();
        if (m.kind == Kind::skip) {
            ++skip_depth_;
            return;
        }
        frames_.push_back(Frame{object, m});
        if (object && m.kind == Kind::all) {
            all_keys_.open();
        }
    }

    // A value kept whole: its container holds one more.
    void kept() {
        if (!frames_.empty()) {
            ++frames_.back().size;
        }
    }

    bool keep_key(Frame& f, std::string_view key) {
        auto const& listed = f.mode.keys->keys;
        for (std::size_t i = 0; i < listed.size(); ++i) {
            if (listed[i].name != key) {
                continue;
            }
            NORVO_ASSERT(i < 64);
            if ((f.seen & (std::uint64_t{1} << i)) != 0) {
                return false;
            }
            f.seen |= std::uint64_t{1} << i;
            st.push_key(string_view(key.data(), key.size()));
            f.next = listed[i].inner != nullptr ? Mode{Kind::keep, listed[i].inner}
                                                : Mode{Kind::all, nullptr};
            return true;
        }
        f.next = Mode{};
        return true;
    }

    bool all_key(Frame& f, std::string_view key) {
        if (all_keys_.check_now(key, std::nullopt)) {
            return false;
        }
        st.push_key(string_view(key.data(), key.size()));
        f.next = Mode{Kind::all, nullptr};
        return true;
    }

    KeepKeys const* top_;
    std::vector<Frame> frames_;
    std::size_t skip_depth_ = 0;
    OpenKeys all_keys_;  // of the open objects read whole
    std::string key_;    // a key arriving in parts
    std::string number_;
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

template <class Stack>
std::string syntax_text(error_code const& ec, Stack const& in_object) {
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
        return "lone leading surrogate in hex escape";  // refined by surrogate_text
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

// The code unit of the hex escape "\uXXXX" that starts at `at`, if one does.
std::optional<unsigned> escape_at(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
        return std::nullopt;
    }
    unsigned value = 0;
    auto r = std::from_chars(text.data() + at + 2, text.data() + at + 6, value, 16);
    if (r.ec != std::errc() || r.ptr != text.data() + at + 6) {
        return std::nullopt;
    }
    return value;
}

// Boost names a lone trailing surrogate and a leading one followed by something else alike;
// the last escape read before `end` tells which it was.
std::string surrogate_text(std::string_view text, std::size_t end) {
    std::size_t const last = text.rfind("\\u", std::min(end, text.size()));
    if (last != std::string_view::npos) {
        auto unit = escape_at(text, last);
        auto before = last >= 6 ? escape_at(text, last - 6) : std::nullopt;
        bool const after_leading = before && *before >= 0xD800 && *before <= 0xDBFF;
        if (unit && *unit >= 0xDC00 && *unit <= 0xDFFF && !after_leading) {
            return "lone trailing surrogate in hex escape";
        }
    }
    return "lone leading surrogate in hex escape";
}

}  // namespace

namespace {

// Runs one handler over the whole text: size bound, depth bound, the fault's place, and only
// white space after the value. Both handlers keep `duplicate`, `in_object` and the value `st`.
template <class H, class... Args>
Result<json::value> run_parser(std::string_view text, Limits const& limits,
                               json::storage_ptr const& storage, Args&&... args) {
    if (text.size() > limits.max_bytes) {
        return std::unexpected(custom("the JSON text is larger than the " +
                                      std::to_string(limits.max_bytes) + " bytes allowed"));
    }
    json::parse_options opt;
    opt.max_depth = limits.max_depth;
    unsigned char buffer[4096];
    json::basic_parser<H> p(opt, buffer, sizeof buffer, std::forward<Args>(args)...);
    if (storage.get() != json::storage_ptr().get()) {
        p.handler().st.reset(storage);
    }
    error_code ec;
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && !p.done()) {
        ec = json::error::incomplete;
    }
    if (ec) {
        auto& h = p.handler();
        if (h.repeat_before_fault()) {
            Error e = duplicate_field(*h.duplicate);
            place(text, *h.duplicate_end + 1, e.line, e.column);
            return std::unexpected(std::move(e));
        }
        Error e =
            h.duplicate ? duplicate_field(*h.duplicate) : custom(syntax_text(ec, h.in_object));
        if (h.duplicate) {
            place(text, (h.duplicate_end ? *h.duplicate_end : n) + 1, e.line, e.column);
            return std::unexpected(std::move(e));
        }
        if (ec == json::error::illegal_leading_surrogate ||
            ec == json::error::illegal_trailing_surrogate) {
            e.text = surrogate_text(text, n + 1);
        } else if (ec == json::error::syntax && !h.duplicate && n >= 6) {
            // A leading surrogate followed by anything but "\u" is a syntax error to Boost.
            auto unit = escape_at(text, n - 6);
            if (unit && *unit >= 0xD800 && *unit <= 0xDBFF) {
                e.text = "lone leading surrogate in hex escape";
            }
        }
        // At the end of the text the last byte read is the place; otherwise the byte refused.
        bool at_end = ec == json::error::incomplete && !h.duplicate;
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
    return p.handler().st.release();
}

}  // namespace

// Texts up to this size are read first as a plain build would read them, without looking up
// each key in its object. That build keeps one member of a repeated key, so its objects hold
// fewer members than were read exactly when a key was repeated; only then, or when the text is
// refused, is it read again key by key, for the same refusal at the same place. Larger texts
// are read key by key at once, so that no hostile text is read twice.
constexpr std::size_t counted_bytes = 64 * 1024;

Result<json::value> parse(std::string_view text, Limits limits) {
    return parse(text, limits, json::storage_ptr());
}

Result<json::value> parse(std::string_view text, Limits limits, json::storage_ptr storage) {
    if (limits.duplicate_keys == DuplicateKeys::refuse && text.size() <= counted_bytes) {
        std::size_t members = 0;
        auto v =
            run_parser<Handler>(text, limits, storage, text, DuplicateKeys::keep_last, 0, &members);
        if (v && members_in(*v) == members) {
            return v;
        }
    }
    return run_parser<Handler>(text, limits, storage, text, limits.duplicate_keys,
                               limits.keep_last_depth);
}

Result<json::value> detail::parse_key_by_key(std::string_view text, Limits limits) {
    return run_parser<Handler>(text, limits, json::storage_ptr(), text, limits.duplicate_keys,
                               limits.keep_last_depth);
}

void detail::hash_keys_alike_for_test(bool alike) { keys_hash_alike.store(alike); }

Result<json::value> parse_kept(std::string_view text, KeepKeys const& keep, Limits limits) {
    return run_parser<KeptHandler>(text, limits, json::storage_ptr(), &keep);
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
