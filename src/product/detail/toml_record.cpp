/*
 * Reads TOML nodes into plain values and into Record, which lines up a table's or array's values
 * with a list of field names. Failures become reader errors that at() stamps with the node's
 * position. Record::open does the shape checks once, so field() can later find a value by its
 * name's index in either form.
 */
#include "product/detail/toml_record.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

#include <boost/json/value.hpp>

#include "base/assert.hpp"
#include "base/result.hpp"

namespace norvo_product::detail {

namespace {

// The value as the JSON texts name it; arrays and tables come out empty because only their
// kind is named.
boost::json::value as_json(toml::node const& n) {
    switch (n.type()) {
        case toml::node_type::string:
            return boost::json::value(n.as_string()->get());
        case toml::node_type::integer:
            return boost::json::value(n.as_integer()->get());
        case toml::node_type::floating_point:
            return boost::json::value(n.as_floating_point()->get());
        case toml::node_type::boolean:
            return boost::json::value(n.as_boolean()->get());
        case toml::node_type::array:
            return boost::json::value(boost::json::array_kind);
        // Tables end up here; type_error handles dates and times before it calls as_json.
        default:
            return boost::json::value(boost::json::object_kind);
    }
}

// An empty result means the type is not a calendar type, which type_error uses to fall through to
// the JSON wording.
std::string_view calendar_kind(toml::node_type type) {
    switch (type) {
        case toml::node_type::date:
            return "date";
        case toml::node_type::time:
            return "time";
        case toml::node_type::date_time:
            return "date-time";
        default:
            return {};
    }
}

}  // namespace

Error at(Error e, toml::source_region const& where) {
    if (e.line == 0 && where.begin.line != 0) {
        e.line = where.begin.line;
        e.column = where.begin.column;
    }
    return e;
}

Error type_error(toml::node const& got, std::string_view expected) {
    // JSON has no dates, so they get a name of their own.
    if (auto kind = calendar_kind(got.type()); !kind.empty()) {
        return at(norvo_json::custom(fmt::format("invalid type: {}, expected {}", kind, expected)),
                  got.source());
    }
    return at(norvo_json::invalid_type(as_json(got), expected), got.source());
}

Result<std::string> read_text(toml::node const& n) {
    if (auto const* s = n.as_string()) {
        return s->get();
    }
    return std::unexpected(type_error(n, "a string"));
}

namespace {

Result<std::uint32_t> read_u32_from(toml::node const& n, std::int64_t min,
                                    std::string_view expected) {
    auto const* i = n.as_integer();
    if (i == nullptr) {
        return std::unexpected(type_error(n, expected));
    }
    std::int64_t v = i->get();
    // The range is tested in 64 bits before the cast, since 4294967296 would otherwise wrap to 0.
    // A negative number fails against min, which is 0 or 1 here.
    if (v < min || v > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
        return std::unexpected(
            at(norvo_json::invalid_value(boost::json::value(v), expected), n.source()));
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace

Result<std::uint32_t> read_u32(toml::node const& n) { return read_u32_from(n, 0, "u32"); }

Result<std::uint32_t> read_nonzero_u32(toml::node const& n) {
    return read_u32_from(n, 1, "a nonzero u32");
}

Result<Record> Record::open(toml::node const& n, std::string_view name,
                            std::span<std::string_view const> fields) {
    // Runs parallel to `fields`, with null for a field not seen. The pointers refer into the TOML
    // tree, so the tree must outlive the record.
    std::vector<toml::node const*> values(fields.size(), nullptr);
    if (auto const* table = n.as_table()) {
        for (auto const& [key, value] : *table) {
            auto it = std::find(fields.begin(), fields.end(), key.str());
            if (it == fields.end()) {
                return std::unexpected(
                    at(norvo_json::unknown_field(key.str(), fields), key.source()));
            }
            values[static_cast<std::size_t>(it - fields.begin())] = &value;
        }
        return Record(fields, std::move(values), n.source());
    }
    if (auto const* array = n.as_array()) {
        // The array form has no way to skip a field: every position must be filled, optional ones
        // included. For one field the text reads "struct Campaigns with 1 element".
        if (array->size() != fields.size()) {
            auto shape = fmt::format("{} with {} element{}", name, fields.size(),
                                     fields.size() == 1 ? "" : "s");
            return std::unexpected(
                at(norvo_json::invalid_length(array->size(), shape), n.source()));
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            values[i] = array->get(i);
        }
        return Record(fields, std::move(values), n.source());
    }
    return std::unexpected(type_error(n, name));
}

Result<Record> Record::open_document(toml::table const& root, std::string_view name,
                                     std::span<std::string_view const> fields) {
    auto record = NORVO_TRY(open(root, name, fields));
    // Without a place, missing() returns its error with the line unset, instead of pointing at the
    // start of the document.
    record.where_.reset();
    return record;
}

toml::node const* Record::field(std::string_view key) const {
    auto it = std::find(fields_.begin(), fields_.end(), key);
    // Asking for a name outside the record's own list is a programming error, not bad input; an
    // absent but listed field gives null.
    NORVO_ASSERT(it != fields_.end());
    return values_[static_cast<std::size_t>(it - fields_.begin())];
}

Error Record::missing(std::string_view key) const {
    auto e = norvo_json::missing_field(key);
    return where_ ? at(std::move(e), *where_) : e;
}

}  // namespace norvo_product::detail
