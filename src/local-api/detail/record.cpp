#include "local-api/detail/record.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace norvo_local_api::detail {

Error text_too_long(std::size_t length, std::size_t limit) {
    return norvo_json::custom(
        fmt::format("invalid length {}, expected a string of at most {} bytes", length, limit));
}

Error list_too_long(std::size_t length, std::size_t limit) {
    return norvo_json::custom(fmt::format(
        "invalid length {}, expected a sequence of at most {} elements", length, limit));
}

Error fewer_elements(std::size_t length) {
    return norvo_json::invalid_length(length, "fewer elements in array");
}

Result<std::size_t> read_choice(json::value const& v, std::span<std::string_view const> words) {
    std::string_view name;
    json::value const* inner = nullptr;
    if (auto const* s = v.if_string()) {
        name = *s;
    } else if (auto const* o = v.if_object()) {
        if (o->size() != 1) {
            return std::unexpected(
                norvo_json::invalid_value(std::string_view("map"), "map with a single key"));
        }
        name = o->begin()->key();
        inner = &o->begin()->value();
    } else {
        return std::unexpected(norvo_json::invalid_type(v, "string or map", null_name));
    }
    auto it = std::find(words.begin(), words.end(), name);
    if (it == words.end()) {
        return std::unexpected(norvo_json::unknown_variant(name, words));
    }
    if (inner != nullptr && !inner->is_null()) {
        return std::unexpected(norvo_json::invalid_type(*inner, "unit", null_name));
    }
    return static_cast<std::size_t>(it - words.begin());
}

void write_sorted(Writer& w, json::value const& v) {
    if (auto const* o = v.if_object()) {
        std::vector<json::key_value_pair const*> members;
        members.reserve(o->size());
        for (auto const& kv : *o) {
            members.push_back(&kv);
        }
        std::sort(members.begin(), members.end(),
                  [](auto const* a, auto const* b) { return a->key() < b->key(); });
        w.begin_object();
        for (auto const* kv : members) {
            w.key(kv->key());
            write_sorted(w, kv->value());
        }
        w.end_object();
    } else if (auto const* a = v.if_array()) {
        w.begin_array();
        for (auto const& item : *a) {
            write_sorted(w, item);
        }
        w.end_array();
    } else {
        w.value(v);
    }
}

}  // namespace norvo_local_api::detail
