/*
 * Holds the parts of the record and choice machinery that need no template: schema assembly,
 * reading a choice, and placing errors. Schema pieces are built as plain JSON objects, widened by
 * nullable where a value is optional, and finally joined by root_schema, which sorts the keys at
 * every depth. On the reading side, errors carry a path of segments, and place_error resolves that
 * path against the argument text to fill in line and column.
 */
#include "tools/detail/record.hpp"

#include <algorithm>

#include "tools/detail/locate.hpp"

namespace norvo_tools::detail {

namespace {

// Schemas whose accepted values are decided by these keywords; adding "null" to a "type" beside
// them would not make them accept null.
bool is_combination(json::object const& o) {
    return o.contains("$ref") || o.contains("allOf") || o.contains("anyOf") ||
           o.contains("oneOf") || o.contains("if");
}

// "type" is consulted before "enum" and "const", and a string or array there settles the answer. A
// combination without these keywords yields false, even if one of its branches takes null, and is
// then wrapped by nullable.
bool admits_null(json::value const& s) {
    if (s.is_bool()) {
        return s.get_bool();
    }
    auto const* o = s.if_object();
    if (o == nullptr) {
        return false;
    }
    if (auto const* t = o->if_contains("type")) {
        if (auto const* ts = t->if_string()) {
            return *ts == "null";
        }
        if (auto const* ta = t->if_array()) {
            return std::any_of(ta->begin(), ta->end(),
                               [](json::value const& x) { return x == "null"; });
        }
    }
    if (auto const* e = o->if_contains("enum"); e != nullptr && e->is_array()) {
        auto const& a = e->get_array();
        return std::any_of(a.begin(), a.end(), [](json::value const& x) { return x.is_null(); });
    }
    if (auto const* c = o->if_contains("const")) {
        return c->is_null();
    }
    return false;
}

}  // namespace

// Widens in place where it can: `{"type":"integer"}` becomes `{"type":["integer","null"]}`, while
// a "$ref" is wrapped in "anyOf" beside a null schema. The `true` schema returns early, so what
// reaches as_object has to be an object.
json::value nullable(json::value schema) {
    if (admits_null(schema)) {
        return schema;
    }
    auto& o = schema.as_object();
    if (is_combination(o)) {
        json::array any;
        any.push_back(std::move(schema));
        any.push_back(json::object{{"type", "null"}});
        return json::object{{"anyOf", std::move(any)}};
    }
    if (auto* t = o.if_contains("type")) {
        if (t->is_string()) {
            json::array types;
            types.push_back(std::move(*t));
            types.emplace_back("null");
            *t = std::move(types);
        } else if (auto* ta = t->if_array()) {
            ta->emplace_back("null");
        }
    }
    if (auto* e = o.if_contains("enum"); e != nullptr && e->is_array()) {
        e->get_array().push_back(nullptr);
    }
    // "const" permits one value, so it becomes an "enum" of that value and null.
    if (auto* c = o.if_contains("const")) {
        json::array values;
        values.push_back(std::move(*c));
        values.push_back(nullptr);
        o.erase("const");
        o["enum"] = std::move(values);
    }
    return schema;
}

// Sorts pointers, then moves the values out. `o` is not resized meanwhile, which keeps the
// pointers valid. Only this level is ordered.
json::object sorted_object(json::object&& o) {
    std::vector<json::key_value_pair*> members;
    members.reserve(o.size());
    for (auto& kv : o) {
        members.push_back(&kv);
    }
    std::sort(members.begin(), members.end(), [](auto const* a, auto const* b) {
        return std::string_view(a->key()) < std::string_view(b->key());
    });
    json::object out;
    out.reserve(members.size());
    for (auto* kv : members) {
        out.emplace(kv->key(), std::move(kv->value()));
    }
    return out;
}

// Children are sorted before their parent is rebuilt. Arrays keep their order, since position
// carries meaning there.
json::value sorted(json::value const& v) {
    if (auto const* o = v.if_object()) {
        json::object copy;
        copy.reserve(o->size());
        for (auto const& kv : *o) {
            copy.emplace(kv.key(), sorted(kv.value()));
        }
        return sorted_object(std::move(copy));
    }
    if (auto const* a = v.if_array()) {
        json::array copy;
        copy.reserve(a->size());
        for (auto const& item : *a) {
            copy.push_back(sorted(item));
        }
        return copy;
    }
    return v;
}

// Moves the schemas out of `defs`, so the same Defs cannot serve a second root. "$defs" has to sit
// at the top level because references are written as "#/$defs/<name>".
json::value root_schema(json::object body, std::string_view name, Defs& defs) {
    if (!body.contains("title")) {
        body["title"] = name;
    }
    body["$schema"] = "https://json-schema.org/draft/2020-12/schema";
    if (!defs.entries.empty()) {
        json::object all;
        for (auto& [k, s] : defs.entries) {
            all[k] = std::move(s);
        }
        body["$defs"] = std::move(all);
    }
    return sorted(body);
}

Result<std::size_t> read_choice(json::value const& v, std::span<std::string_view const> spellings) {
    if (auto const* o = v.if_object(); o != nullptr && o->size() == 1) {
        auto const& kv = *o->begin();
        std::string_view key = kv.key();
        auto at = std::find(spellings.begin(), spellings.end(), key);
        if (at == spellings.end()) {
            // in_key adds the key to the error's path, which lets place_error point at the value
            // inside the object.
            return std::unexpected(norvo_json::unknown_variant(key, spellings).in_key(key));
        }
        if (!kv.value().is_null()) {
            return std::unexpected(
                norvo_json::invalid_type(kv.value(), "unit variant").in_key(key));
        }
        return static_cast<std::size_t>(at - spellings.begin());
    }
    // Also takes objects that do not have exactly one key.
    return norvo_json::read_variant(v, spellings);
}

json::object choice_body(std::string_view description, std::span<Choice const> values) {
    json::object o;
    bool any_described = std::any_of(values.begin(), values.end(),
                                     [](Choice const& c) { return !c.description.empty(); });
    if (!any_described) {
        json::array e;
        for (auto const& c : values) {
            e.emplace_back(c.spelling);
        }
        o["type"] = "string";
        o["enum"] = std::move(e);
    } else {
        // Undescribed choices share one "enum" branch placed first; each described one gets its
        // own "const". With a, b (described), c the branches are [a, c], then b, so declaration
        // order is not kept.
        json::array one_of;
        json::array plain;
        for (auto const& c : values) {
            if (c.description.empty()) {
                plain.emplace_back(c.spelling);
            }
        }
        if (!plain.empty()) {
            one_of.push_back(json::object{{"type", "string"}, {"enum", std::move(plain)}});
        }
        for (auto const& c : values) {
            if (!c.description.empty()) {
                one_of.push_back(json::object{
                    {"type", "string"}, {"const", c.spelling}, {"description", c.description}});
            }
        }
        o["oneOf"] = std::move(one_of);
    }
    if (!description.empty()) {
        o["description"] = description;
    }
    return o;
}

// The result views either the caller's text or a literal, so it is valid only as long as that
// text.
std::string_view args_text(std::string_view text) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return "{}";
    }
    return text;
}

void place_error(std::string_view text, Error& e) {
    // A nonzero line means the position is already known and is kept.
    if (e.line != 0) {
        return;
    }
    auto found = find_value(text, e.segments);
    if (!found) {
        return;
    }
    // Where a reader would stop: on the first byte of a value it found too many of, at the end
    // of a key it does not take, else on the last byte of the value it refused.
    std::size_t last = found->end;
    // Matches the message given by read_array word for word; rewording one breaks the other. For
    // `["x",88]` read into a one-field record, the error lands on column 6, the start of 88,
    // instead of 7.
    if (e.text == "trailing characters") {
        last = found->start;
    } else if (e.text.starts_with("unknown field") && found->key_end) {
        last = *found->key_end;
    }
    place(text, last, e.line, e.column);
}

}  // namespace norvo_tools::detail
