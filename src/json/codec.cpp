/*
 * Turns parsed Boost.JSON values into typed values, or into errors that say what was expected.
 * ObjectReader settles the shape of a record first, and its fields are then looked up by name,
 * even when the record came as an array. The bool and string codecs take only their own JSON type,
 * while the double codec also takes integers.
 */
#include "json/codec.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace norvo_json {

Result<ObjectReader> ObjectReader::open(boost::json::value const& v, std::string_view expected,
                                        std::span<std::string_view const> fields, Unknown unknown) {
    auto const* o = v.if_object();
    if (o == nullptr) {
        return std::unexpected(invalid_type(v, expected));
    }
    // The first unknown key in the object's own order is the one reported. A missing field is not
    // noticed here.
    if (unknown == Unknown::refuse) {
        for (auto const& kv : *o) {
            std::string_view key = kv.key();
            if (std::find(fields.begin(), fields.end(), key) == fields.end()) {
                return std::unexpected(unknown_field(key, fields));
            }
        }
    }
    return ObjectReader(*o);
}

Result<ObjectReader> ObjectReader::open_record(boost::json::value const& v,
                                               std::string_view expected,
                                               std::span<std::string_view const> fields,
                                               Unknown unknown) {
    auto const* a = v.if_array();
    if (a == nullptr) {
        return open(v, expected, fields, unknown);
    }
    // Elements are matched to `fields` by position, so extra ones have no name and are refused. A
    // shorter array passes and leaves the later fields absent.
    if (a->size() > fields.size()) {
        return std::unexpected(invalid_length(
            a->size(),
            std::string(expected) + " with " + std::to_string(fields.size()) + " elements"));
    }
    auto object = std::make_shared<boost::json::object>();
    for (std::size_t i = 0; i < a->size(); ++i) {
        // A null element counts as an absent field: with fields a, b, c, the array [1, null, 3]
        // becomes {"a":1,"c":3}.
        if (!(*a)[i].is_null()) {
            object->emplace(fields[i], (*a)[i]);
        }
    }
    // This object exists only here, so the reader is given shared ownership of it.
    return ObjectReader(std::shared_ptr<boost::json::object const>(std::move(object)));
}

// A null pointer means that the key is absent; a key whose value is JSON null still gives a
// pointer.
boost::json::value const* ObjectReader::find(std::string_view key) const {
    return object_->if_contains(key);
}

// Returns the position in `names`, so the caller's use of the index depends on the order of that
// list. The match is exact, case included.
Result<std::size_t> read_variant(boost::json::value const& v,
                                 std::span<std::string_view const> names) {
    auto const* s = v.if_string();
    if (s == nullptr) {
        return std::unexpected(invalid_type(v, "variant identifier"));
    }
    std::string_view text = *s;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) {
            return i;
        }
    }
    return std::unexpected(unknown_variant(text, names));
}

Result<bool> Codec<bool>::read(boost::json::value const& v) {
    if (auto const* b = v.if_bool()) {
        return *b;
    }
    return std::unexpected(invalid_type(v, "a boolean"));
}

Result<std::string> Codec<std::string>::read(boost::json::value const& v) {
    if (auto const* s = v.if_string()) {
        // Passing the size keeps zero characters inside the string.
        return std::string(s->data(), s->size());
    }
    return std::unexpected(invalid_type(v, "a string"));
}

namespace {

// The parser reads a number too large for a double as an infinity; a field that reads it
// refuses it here.
Error out_of_range() { return custom("number out of range"); }

// The path to the first number too large for a double inside `v`, if there is one.
std::optional<Error> find_out_of_range(boost::json::value const& v) {
    if (auto const* d = v.if_double()) {
        return std::isfinite(*d) ? std::nullopt : std::optional<Error>(out_of_range());
    }
    if (auto const* a = v.if_array()) {
        for (std::size_t i = 0; i < a->size(); ++i) {
            if (auto e = find_out_of_range((*a)[i])) {
                // The path is built from the inside out as the recursion returns: for
                // {"a":[1,1e999]} index 1 is added first, then key "a".
                return std::move(*e).at_index(i);
            }
        }
    } else if (auto const* o = v.if_object()) {
        for (auto const& kv : *o) {
            if (auto e = find_out_of_range(kv.value())) {
                return std::move(*e).in_key(kv.key());
            }
        }
    }
    return std::nullopt;
}

}  // namespace

Result<boost::json::value> Codec<boost::json::value>::read(boost::json::value const& v) {
    if (auto e = find_out_of_range(v)) {
        return std::unexpected(std::move(*e));
    }
    // The copy owns its memory: `v` may live in an arena that goes before the record.
    return boost::json::value(v, boost::json::storage_ptr());
}

Result<double> Codec<double>::read(boost::json::value const& v) {
    if (auto const* d = v.if_double()) {
        if (!std::isfinite(*d)) {
            return std::unexpected(out_of_range());
        }
        return *d;
    }
    // Integers are stored apart from doubles, and those above the int64 range as uint64. Beyond
    // 2^53 the conversion may round: 9007199254740993 becomes 9007199254740992.
    if (auto const* i = v.if_int64()) {
        return static_cast<double>(*i);
    }
    if (auto const* u = v.if_uint64()) {
        return static_cast<double>(*u);
    }
    return std::unexpected(invalid_type(v, "f64"));
}

}  // namespace norvo_json
