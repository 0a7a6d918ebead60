#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <toml++/toml.h>
#include <type_traits>
#include <vector>

#include "json/error.hpp"

/// Maps TOML values onto records with the same reader texts as the JSON records, so that every
/// reader of the system words its refusals alike. Each failure carries the place of the value.
namespace norvo_product::detail {

using norvo_json::Error;
template <class T>
using Result = norvo_json::Result<T>;

/// Puts the start of `where` on an error that has no place yet.
Error at(Error e, toml::source_region const& where);

/// "invalid type: {what was found}, expected {expected}", at the value's place.
Error type_error(toml::node const& got, std::string_view expected);

Result<std::string> read_text(toml::node const& n);
Result<std::uint32_t> read_u32(toml::node const& n);
/// 1 to 4,294,967,295.
Result<std::uint32_t> read_nonzero_u32(toml::node const& n);

/// An array whose every element `read` maps.
template <class Read>
auto read_list(toml::node const& n, Read read)
    -> Result<std::vector<typename std::invoke_result_t<Read, toml::node const&>::value_type>> {
    using T = typename std::invoke_result_t<Read, toml::node const&>::value_type;
    auto const* array = n.as_array();
    if (array == nullptr) {
        return std::unexpected(type_error(n, "a sequence"));
    }
    std::vector<T> out;
    out.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
        auto r = read(*array->get(i));
        if (!r) {
            return std::unexpected(Error(std::move(r).error().at_index(i)));
        }
        out.push_back(std::move(*r));
    }
    return out;
}

/// A table whose every value `read` maps, keyed by the TOML keys.
template <class Read>
auto read_map(toml::node const& n, Read read) -> Result<
    std::map<std::string, typename std::invoke_result_t<Read, toml::node const&>::value_type>> {
    using T = typename std::invoke_result_t<Read, toml::node const&>::value_type;
    auto const* table = n.as_table();
    if (table == nullptr) {
        return std::unexpected(type_error(n, "a map"));
    }
    std::map<std::string, T> out;
    for (auto const& [key, value] : *table) {
        auto r = read(value);
        if (!r) {
            return std::unexpected(Error(std::move(r).error().in_key(key.str())));
        }
        out.emplace(std::string(key.str()), std::move(*r));
    }
    return out;
}

/// The values of one record in field order, read from a table of its fields or from an array
/// of its values.
class Record {
public:
    /// `name` is the record's description ("struct Plan"). Refuses a key outside `fields`, an
    /// array whose length is not the number of fields ("invalid length 3, expected struct Plan
    /// with 4 elements"), and any other kind of value ("invalid type: ..., expected struct Plan").
    /// `fields` must outlive the record.
    static Result<Record> open(toml::node const& n, std::string_view name,
                               std::span<std::string_view const> fields);

    /// Like open, for the document's root table, whose place says nothing: a missing key is
    /// reported without one.
    static Result<Record> open_document(toml::table const& root, std::string_view name,
                                        std::span<std::string_view const> fields);

    /// The field mapped by `read`, or "missing field `key`".
    template <class Read>
    auto required(std::string_view key, Read read) const
        -> std::invoke_result_t<Read, toml::node const&> {
        auto const* n = field(key);
        if (n == nullptr) {
            return std::unexpected(missing(key));
        }
        auto r = read(*n);
        if (!r) {
            return std::unexpected(Error(std::move(r).error().in_key(key)));
        }
        return r;
    }

    /// The field mapped by `read`, or nothing when it is absent.
    template <class Read>
    auto optional(std::string_view key, Read read) const -> Result<
        std::optional<typename std::invoke_result_t<Read, toml::node const&>::value_type>> {
        using T = typename std::invoke_result_t<Read, toml::node const&>::value_type;
        auto const* n = field(key);
        if (n == nullptr) {
            return std::optional<T>{};
        }
        auto r = read(*n);
        if (!r) {
            return std::unexpected(Error(std::move(r).error().in_key(key)));
        }
        return std::optional<T>(std::move(*r));
    }

private:
    Record(std::span<std::string_view const> fields, std::vector<toml::node const*> values,
           std::optional<toml::source_region> where)
        : fields_(fields), values_(std::move(values)), where_(where) {}

    toml::node const* field(std::string_view key) const;
    Error missing(std::string_view key) const;

    std::span<std::string_view const> fields_;
    std::vector<toml::node const*> values_;     // null where a field is absent
    std::optional<toml::source_region> where_;  // the record's place, for missing keys
};

}  // namespace norvo_product::detail
