/*
 * Compiles a JSON Schema of draft 7 or 2020-12 and validates values against it. Compiling checks
 * the schema against its dialect's meta-schema, copies it, then indexes the copy: a first pass
 * records resources, anchors, keywords and patterns, and a second resolves the references, which
 * may point forward. The index is keyed by the addresses of the copy's nodes, so the copy must
 * stay where it is. Each validation walks schema and value together with its own mutable state and
 * only reads the index. A step budget and a depth limit end walks that would grow too long, and
 * both count as failure.
 */
#include "local-tool/schema.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <deque>
#include <fmt/format.h>
#include <iterator>
#include <re2/re2.h>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/assert.hpp"
#include "base/result.hpp"
#include "local-tool/meta_schemas.hpp"

namespace norvo_local_tool::schema {

namespace json = boost::json;

namespace {

// Used twice: for the nesting of a schema while it is indexed, and for nested schema objects while
// a value is checked. Both are recursive, so this also bounds the call stack.
constexpr std::size_t max_depth = 256;

// Keyword evaluations one validation may take: enough for any sensible schema and value,
// and an end for schemas whose combinators multiply. Large values get more.
constexpr std::size_t base_steps = std::size_t{1} << 20;
// Added for each value inside the instance, so that a long but plain array does not run out of
// steps.
constexpr std::size_t steps_per_value = 32;

// Serializing gives the quotes and escapes, so a name with a quote or a line break stays readable
// in a message.
std::string json_quoted(std::string_view s) { return json::serialize(json::value(s)); }

// --- URIs (RFC 3986), for `$id` and references ---

struct Uri {
    // An absent part differs from an empty one: a reference ending in ? has an empty query that
    // replaces the base's, while one without ? may inherit it.
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

Uri parse_uri(std::string_view s) {
    Uri u;
    if (auto hash = s.find('#'); hash != std::string_view::npos) {
        u.fragment = std::string(s.substr(hash + 1));
        s = s.substr(0, hash);
    }
    if (auto q = s.find('?'); q != std::string_view::npos) {
        u.query = std::string(s.substr(q + 1));
        s = s.substr(0, q);
    }
    // A colon in first place names no scheme, and the test also guarantees that name[0] exists.
    if (auto colon = s.find(':'); colon != std::string_view::npos && colon > 0) {
        auto name = s.substr(0, colon);
        bool ok = std::isalpha(static_cast<unsigned char>(name[0])) != 0;
        for (char c : name) {
            // The cast matters because the character functions are undefined for negative values.
            // A slash before the colon fails this test, so a/b:c stays a path.
            ok = ok && (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' ||
                        c == '.');
        }
        if (ok) {
            u.scheme = std::string(name);
            s = s.substr(colon + 1);
        }
    }
    if (s.starts_with("//")) {
        s.remove_prefix(2);
        auto slash = s.find('/');
        u.authority = std::string(s.substr(0, slash));
        s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
    }
    u.path = std::string(s);
    return u;
}

// Moves the path over segment by segment, dropping . and letting .. take back the last segment
// written: /a/b/../c gives /a, then /a/b, then /a again, and finally /a/c.
std::string remove_dots(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            // With nothing left to take back the output stays empty, so /../a becomes /a and
            // cannot climb above the root.
            auto cut = out.rfind('/');
            out.resize(cut == std::string::npos ? 0 : cut);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // A leading slash belongs to the segment, so the search starts after it. Each segment
            // is then at least one character long and the loop comes to an end.
            auto next = in.find('/', in.front() == '/' ? 1 : 0);
            auto segment = in.substr(0, next);
            out += segment;
            in.remove_prefix(segment.size());
        }
    }
    return out;
}

// Replaces what follows the last slash of the base: /a/b with c gives /a/c. A base with an
// authority but no path needs the slash added.
std::string merge_paths(Uri const& base, std::string_view path) {
    if (base.authority && base.path.empty()) {
        return fmt::format("/{}", path);
    }
    auto slash = base.path.rfind('/');
    if (slash == std::string::npos) {
        return std::string(path);
    }
    return base.path.substr(0, slash + 1) + std::string(path);
}

Uri resolve_uri(Uri const& base, Uri const& ref) {
    Uri t;
    if (ref.scheme) {
        t = ref;
        t.path = remove_dots(ref.path);
        return t;
    }
    if (ref.authority) {
        t.authority = ref.authority;
        t.path = remove_dots(ref.path);
        t.query = ref.query;
    } else {
        // A bare fragment such as #/x has no path, so the base's path and query stay and the
        // result names the same document.
        if (ref.path.empty()) {
            t.path = base.path;
            t.query = ref.query ? ref.query : base.query;
        } else {
            // The merged string is a temporary that lives until the whole statement ends, so the
            // view passed to remove_dots is valid for that call.
            t.path = remove_dots(ref.path.starts_with('/') ? std::string_view(ref.path)
                                                           : merge_paths(base, ref.path));
            t.query = ref.query;
        }
        t.authority = base.authority;
    }
    t.scheme = base.scheme;
    // The fragment comes from the reference alone; the base's is not inherited.
    t.fragment = ref.fragment;
    return t;
}

// The URI without its fragment.
std::string document_part(Uri const& u) {
    // This text is the key of by_uri, so registering and looking up a resource must both go
    // through here.
    std::string out;
    if (u.scheme) {
        out += *u.scheme + ":";
    }
    if (u.authority) {
        out += "//" + *u.authority;
    }
    out += u.path;
    if (u.query) {
        out += "?" + *u.query;
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// %41 becomes A, from 4 * 16 + 1 = 65. A percent sign without two hex digits after it makes the
// whole text invalid, and the reference then does not resolve.
std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        int hi = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
        int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// --- numbers and values ---

double as_double(json::value const& v) {
    // The callers pass numbers only, which get_double at the end relies on. Large integers are
    // rounded here, so two integers are not compared this way.
    if (v.is_int64()) {
        return static_cast<double>(v.get_int64());
    }
    if (v.is_uint64()) {
        return static_cast<double>(v.get_uint64());
    }
    return v.get_double();
}

bool is_whole(json::value const& v) { return v.is_int64() || v.is_uint64(); }

// Exact comparison where both are integers, by double otherwise: -1, 0 or 1.
int compare(json::value const& a, json::value const& b) {
    // As doubles, 9007199254740992 and 9007199254740993 are the same number, so two integers are
    // compared as integers. Negatives are settled first, since -1 cast to unsigned would become
    // the largest value.
    if (is_whole(a) && is_whole(b)) {
        if (a.is_int64() && a.get_int64() < 0) {
            if (b.is_int64() && b.get_int64() < 0) {
                return a.get_int64() < b.get_int64() ? -1 : a.get_int64() > b.get_int64();
            }
            return -1;
        }
        if (b.is_int64() && b.get_int64() < 0) {
            return 1;
        }
        // Neither is negative here, so the cast keeps the value.
        auto x = a.is_int64() ? static_cast<std::uint64_t>(a.get_int64()) : a.get_uint64();
        auto y = b.is_int64() ? static_cast<std::uint64_t>(b.get_int64()) : b.get_uint64();
        return x < y ? -1 : x > y;
    }
    auto x = as_double(a);
    auto y = as_double(b);
    return x < y ? -1 : x > y;
}

// Goes by the value and not by its spelling: 3.0 is an integer, 3.5 is not. Infinity equals its
// own floor, hence the finite test.
bool is_integer(json::value const& v) {
    if (is_whole(v)) {
        return true;
    }
    return v.is_double() && std::isfinite(v.get_double()) &&
           std::floor(v.get_double()) == v.get_double();
}

std::string_view type_of(json::value const& v) {
    switch (v.kind()) {
        case json::kind::null:
            return "null";
        case json::kind::bool_:
            return "boolean";
        case json::kind::string:
            return "string";
        case json::kind::array:
            return "array";
        case json::kind::object:
            return "object";
        default:
            return "number";
    }
}

// The name integer is not one type_of returns, so it is tested first; 3 has both the type integer
// and the type number.
bool has_type(json::value const& v, std::string_view t) {
    if (t == "integer") {
        return is_integer(v);
    }
    return type_of(v) == t;
}

// Counts the bytes that do not continue a UTF-8 sequence, so a two-byte é counts once.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

// Spreads the bits of an intermediate hash so that similar inputs land far apart; the
// multiplication is meant to wrap.
std::size_t mix(std::size_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

// `equal` and `hash`, adding the values they visit to `work`.
bool equal_in(json::value const& a, json::value const& b, std::size_t& work) {
    // During a validation work is the walk's own step count, so comparing large values uses up the
    // budget as well.
    ++work;
    // Comes before the comparison of kinds, because 1 and 1.0 are stored as different kinds and
    // must be equal.
    if (a.is_number() && b.is_number()) {
        return compare(a, b) == 0;
    }
    if (a.kind() != b.kind()) {
        return false;
    }
    if (a.is_array()) {
        auto const& x = a.get_array();
        auto const& y = b.get_array();
        if (x.size() != y.size()) {
            return false;
        }
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!equal_in(x[i], y[i], work)) {
                return false;
            }
        }
        return true;
    }
    if (a.is_object()) {
        auto const& x = a.get_object();
        auto const& y = b.get_object();
        // Keys within an object are unique, so with equal sizes it is enough to look up each key
        // of one in the other; order does not matter.
        if (x.size() != y.size()) {
            return false;
        }
        for (auto const& kv : x) {
            auto it = y.find(kv.key());
            if (it == y.end() || !equal_in(kv.value(), it->value(), work)) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

// Must agree with equal_in: values equal there need the same hash here, or uniqueItems would miss
// a repeat. Different values may share a hash.
std::size_t hash_in(json::value const& v, std::size_t& work) {
    ++work;
    switch (v.kind()) {
        case json::kind::null:
            return 0x6e756c6c;
        case json::kind::bool_:
            return v.get_bool() ? 0x74727565 : 0x66616c73;
        case json::kind::string:
            return std::hash<std::string_view>{}(v.get_string());
        case json::kind::array: {
            // Here order counts: each step multiplies what came before, so [1,2] and [2,1] are
            // hashed differently.
            std::size_t h = 0x61727261;
            for (auto const& e : v.get_array()) {
                h = mix(h * 31 + hash_in(e, work));
            }
            return h;
        }
        case json::kind::object: {
            // Order-free: a sum over the members.
            std::size_t h = 0x6f626a65;
            for (auto const& kv : v.get_object()) {
                h += mix(std::hash<std::string_view>{}(kv.key()) * 0x9e3779b97f4a7c15ULL +
                         hash_in(kv.value(), work));
            }
            return h;
        }
        default: {
            // Equal numbers have equal doubles, whatever their kinds.
            double d = as_double(v);
            // 0.0 and -0.0 are equal but differ in their bits, so both are hashed as 0.0. Large
            // integers that round to the same double merely share a hash.
            return mix(std::bit_cast<std::uint64_t>(d == 0 ? 0.0 : d));
        }
    }
}

}  // namespace

bool equal(json::value const& a, json::value const& b) {
    std::size_t work = 0;
    return equal_in(a, b, work);
}

std::size_t hash(json::value const& v) {
    std::size_t work = 0;
    return hash_in(v, work);
}

namespace {

// The keywords the validator reads, and each schema object's values of them, found once.
enum class Kw : std::uint8_t {
    ref,
    dynamic_ref,
    type,
    enum_,
    const_,
    minimum,
    maximum,
    exclusiveMinimum,
    exclusiveMaximum,
    multipleOf,
    minLength,
    maxLength,
    pattern,
    minItems,
    maxItems,
    uniqueItems,
    prefixItems,
    items,
    additionalItems,
    contains,
    minContains,
    maxContains,
    minProperties,
    maxProperties,
    required,
    properties,
    patternProperties,
    additionalProperties,
    propertyNames,
    dependentRequired,
    dependentSchemas,
    dependencies,
    allOf,
    anyOf,
    oneOf,
    not_,
    if_,
    then_,
    else_,
    unevaluatedItems,
    unevaluatedProperties,
    // Not a keyword but the number of them, which sizes the arrays below; it has to stay last.
    count
};

// Each name stands at the index of its Kw, so both lists must change together and at the same
// place. A name left out still compiles and shifts those after it; one too many does not compile.
constexpr std::array<std::string_view, static_cast<std::size_t>(Kw::count)> keyword_names = {
    "$ref",
    "$dynamicRef",
    "type",
    "enum",
    "const",
    "minimum",
    "maximum",
    "exclusiveMinimum",
    "exclusiveMaximum",
    "multipleOf",
    "minLength",
    "maxLength",
    "pattern",
    "minItems",
    "maxItems",
    "uniqueItems",
    "prefixItems",
    "items",
    "additionalItems",
    "contains",
    "minContains",
    "maxContains",
    "minProperties",
    "maxProperties",
    "required",
    "properties",
    "patternProperties",
    "additionalProperties",
    "propertyNames",
    "dependentRequired",
    "dependentSchemas",
    "dependencies",
    "allOf",
    "anyOf",
    "oneOf",
    "not",
    "if",
    "then",
    "else",
    "unevaluatedItems",
    "unevaluatedProperties"};

using Keywords = std::array<json::value const*, static_cast<std::size_t>(Kw::count)>;

// The pointers lead into the document itself and are null for absent keywords, which sets an
// absent keyword apart from one whose value is JSON null.
Keywords keywords_of(json::object const& o) {
    Keywords k{};
    for (std::size_t i = 0; i < k.size(); ++i) {
        if (auto it = o.find(keyword_names[i]); it != o.end()) {
            k[i] = &it->value();
        }
    }
    return k;
}

}  // namespace

namespace detail {

struct Compiled;

using Patterns = std::unordered_map<std::string, std::unique_ptr<re2::RE2>>;

// A schema with its own URI: a document or a subschema with `$id`.
struct Resource {
    // A reference can lead into a meta-schema, whose patterns, keywords and references are kept in
    // another Compiled; the walk goes through owner to find the right one.
    Compiled const* owner = nullptr;
    Dialect dialect = Dialect::draft2020;
    std::string uri;  // without a fragment
    json::value const* root = nullptr;
    // The names set by $anchor and $dynamicAnchor or, in draft 7, by the fragment of $id, each
    // with the schema it marks.
    std::unordered_map<std::string, json::value const*> anchors;
    // The subset set by $dynamicAnchor, the only names follow looks for in the resources entered
    // so far.
    std::unordered_map<std::string, json::value const*> dynamic;
};

// Where a reference leads, with the resource that further references found there are resolved in.
struct Target {
    json::value const* node = nullptr;
    Resource const* resource = nullptr;
    // For `$dynamicRef` whose first target is a `$dynamicAnchor` of this name.
    std::string dynamic_name;
};

// All a validation reads. Resources, keys and targets are addresses within the object, so it is
// built in place, shared by pointer, and its documents must not change once indexed.
struct Compiled {
    Dialect dialect = Dialect::draft2020;
    std::deque<json::value> documents;
    // A deque keeps its elements in place as it grows, while by_uri, by_node and the indexer
    // already hold pointers to them.
    std::deque<Resource> resources;
    std::unordered_map<std::string, Resource const*> by_uri;
    // Only the nodes that begin a resource; any other node belongs to the resource of the nearest
    // such node above it.
    std::unordered_map<json::value const*, Resource const*> by_node;
    // Keyed by the reference's own string value.
    std::unordered_map<json::value const*, Target> refs;
    // Has an entry for every object that was walked as a schema, and so also tells whether a
    // reference points at a schema or at plain data.
    std::unordered_map<json::value const*, Keywords> keywords;
    Patterns patterns;
};

}  // namespace detail

namespace {

using detail::Compiled;
using detail::Resource;
using detail::Target;

// Keywords whose values are data, not schemas.
bool skipped(std::string_view key) {
    return key == "enum" || key == "const" || key == "default" || key == "examples";
}

// Keywords whose values are objects of schemas by name.
bool schema_map(std::string_view key) {
    // The member names in these are chosen by the schema's writer. Read as keywords, a property
    // called enum would be skipped and one called $ref taken for a reference.
    return key == "properties" || key == "patternProperties" || key == "$defs" ||
           key == "definitions" || key == "dependentSchemas" || key == "dependencies";
}

// Finds resources, anchors, patterns and references of the documents of one schema.
struct Indexer {
    Compiled& c;
    Dialect dialect;

    // A reference found during the walk, kept until all documents are indexed because its target
    // may come later. The resource is the one in force where it was found.
    struct Pending {
        json::value const* ref;
        Resource const* resource;
        bool dynamic;
    };

    std::vector<Pending> pending{};

    // The node becomes the root of a new resource. A URI already taken is an error, as a reference
    // to it would be ambiguous.
    std::expected<Resource*, std::string> add_resource(std::string uri, json::value const& node) {
        if (c.by_uri.contains(uri)) {
            return std::unexpected(fmt::format("$id {} names two schemas", json_quoted(uri)));
        }
        auto& r = c.resources.emplace_back(Resource{&c, dialect, uri, &node, {}, {}});
        c.by_uri.emplace(std::move(uri), &r);
        c.by_node.emplace(&node, &r);
        return &r;
    }

    // Each pattern text is compiled once, however often the schema uses it. RE2 has no look-around
    // or back-references, so a pattern with one makes the schema fail to compile.
    std::expected<void, std::string> add_pattern(std::string const& p) {
        if (c.patterns.contains(p)) {
            return {};
        }
        re2::RE2::Options options;
        // The error goes into the returned message instead of the log.
        options.set_log_errors(false);
        auto re = std::make_unique<re2::RE2>(p, options);
        if (!re->ok()) {
            return std::unexpected(fmt::format("pattern {}: {}", json_quoted(p), re->error()));
        }
        c.patterns.emplace(p, std::move(re));
        return {};
    }

    // Records what one schema and those inside it define; res is the resource they belong to until
    // an $id starts another. Arrays are passed through, and other values that are not objects
    // record nothing.
    std::expected<void, std::string> walk(json::value const& node, Resource* res,
                                          std::size_t depth) {
        if (depth > max_depth) {
            return std::unexpected("the schema is nested too deeply");
        }
        if (auto const* a = node.if_array()) {
            for (auto const& e : *a) {
                NORVO_TRY(walk(e, res, depth + 1));
            }
            return {};
        }
        auto const* o = node.if_object();
        if (o == nullptr) {
            return {};
        }
        // Keyed by the node's address, which is why the document must already be in its final
        // place.
        c.keywords.emplace(&node, keywords_of(*o));
        auto text = [&](std::string_view key) -> json::string const* {
            auto it = o->find(key);
            return it == o->end() ? nullptr : it->value().if_string();
        };
        auto const* id = text("$id");
        if (dialect == Dialect::draft7 && o->contains("$ref")) {
            id = nullptr;  // a reference's other keywords are ignored, its $id too
        }
        if (id != nullptr) {
            auto uri = resolve_uri(parse_uri(res->uri), parse_uri(*id));
            auto anchor = uri.fragment.value_or("");
            // Two cases start no resource: a draft 7 $id that is only a fragment, which is just an
            // anchor, and the document's root, which index has added already and which would be
            // reported as a duplicate.
            if (!(dialect == Dialect::draft7 && id->starts_with("#")) && res->root != &node) {
                res = NORVO_TRY(add_resource(document_part(uri), node));
            }
            // Goes into the resource just started, if there was one, so an $id with both a path
            // and a fragment is reached by both together.
            if (dialect == Dialect::draft7 && !anchor.empty()) {
                res->anchors.emplace(anchor, &node);
            }
        }
        if (dialect == Dialect::draft2020) {
            if (auto const* a = text("$anchor")) {
                // A name used twice in one resource keeps its first place, since emplace does not
                // overwrite.
                res->anchors.emplace(std::string(*a), &node);
            }
            if (auto const* a = text("$dynamicAnchor")) {
                // Entered in both maps, because a plain $ref may use the name like an ordinary
                // anchor.
                res->anchors.emplace(std::string(*a), &node);
                res->dynamic.emplace(std::string(*a), &node);
            }
        }
        for (auto const& kv : *o) {
            std::string_view key = kv.key();
            auto const& v = kv.value();
            if (skipped(key)) {
                continue;
            }
            if (key == "pattern" && v.is_string()) {
                NORVO_TRY(add_pattern(std::string(v.get_string())));
                continue;
            }
            // Only the member names are handled here. There is no continue, so the schemas under
            // them are still walked below as a map of schemas.
            if (key == "patternProperties" && v.is_object()) {
                for (auto const& p : v.get_object()) {
                    NORVO_TRY(add_pattern(std::string(p.key())));
                }
            }
            if ((key == "$ref" || (key == "$dynamicRef" && dialect == Dialect::draft2020)) &&
                v.is_string()) {
                pending.push_back(Pending{&v, res, key == "$dynamicRef"});
                continue;
            }
            if (schema_map(key) && v.is_object()) {
                for (auto const& member : v.get_object()) {
                    // Two levels deeper: the map itself counts as one.
                    NORVO_TRY(walk(member.value(), res, depth + 2));
                }
                continue;
            }
            // Keywords the validator does not know are walked too, so a reference to a schema kept
            // under one of them finds it indexed.
            NORVO_TRY(walk(v, res, depth + 1));
        }
        return {};
    }
};

// Declared ahead because find needs it, while its definition builds the meta-schemas through
// index, which calls find.
Compiled const& meta_compiled(Dialect d);

// Where a reference from inside `res` leads: into one of `c`'s documents, or into a
// meta-schema when `with_meta`.
std::optional<Target> find(Compiled const& c, Resource const* res, std::string_view ref,
                           bool with_meta) {
    auto uri = resolve_uri(parse_uri(res->uri), parse_uri(ref));
    auto name = document_part(uri);
    Resource const* r = nullptr;
    // The schema's own documents come first, so a meta-schema is tried only for a URI they do not
    // define.
    if (auto it = c.by_uri.find(name); it != c.by_uri.end()) {
        r = it->second;
    } else if (with_meta) {
        for (auto d : {Dialect::draft2020, Dialect::draft7}) {
            auto const& m = meta_compiled(d);
            if (auto mt = m.by_uri.find(name); mt != m.by_uri.end()) {
                r = mt->second;
                break;
            }
        }
    }
    if (r == nullptr) {
        return std::nullopt;
    }
    // Percent escapes belong to the URI and are undone before the fragment is read as an anchor or
    // a pointer; the pointer's own ~ escapes follow token by token.
    auto fragment = percent_decode(uri.fragment.value_or(""));
    if (!fragment) {
        return std::nullopt;
    }
    std::string_view rest = *fragment;
    if (rest.empty()) {
        return Target{r->root, r, {}};
    }
    // A fragment without a leading slash is an anchor name; with one it is a JSON Pointer from the
    // resource's root.
    if (rest.front() != '/') {
        auto it = r->anchors.find(*fragment);
        if (it == r->anchors.end()) {
            return std::nullopt;
        }
        return Target{it->second, r, {}};
    }
    json::value const* at = r->root;
    Resource const* owner = r;
    auto const& nodes = r->owner->by_node;
    while (!rest.empty()) {
        rest.remove_prefix(1);
        auto end = rest.find('/');
        auto raw = rest.substr(0, end);
        // The rest keeps its leading slash, so a pointer ending in a slash still gives one last,
        // empty token, which is a valid member name.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        std::string token;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Both escapes are undone in one pass: ~01 gives ~1. Replacing them one after the
            // other could turn it into a slash.
            if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
                token += raw[i + 1] == '0' ? '~' : '/';
                ++i;
            } else {
                token += raw[i];
            }
        }
        if (auto const* o = at->if_object()) {
            auto it = o->find(token);
            if (it == o->end()) {
                return std::nullopt;
            }
            at = &it->value();
        } else if (auto const* a = at->if_array()) {
            // At most nine digits, so the conversion below can neither overflow nor throw.
            if (token.empty() || token.size() > 9 ||
                token.find_first_not_of("0123456789") != std::string::npos) {
                return std::nullopt;
            }
            auto index = std::stoull(token);
            if (index >= a->size()) {
                return std::nullopt;
            }
            at = &(*a)[index];
        } else {
            return std::nullopt;
        }
        // The pointer may cross a schema with its own $id; references below it must be resolved
        // against that one, so the last one met is the owner.
        if (auto it = nodes.find(at); it != nodes.end()) {
            owner = it->second;
        }
    }
    return Target{at, owner, {}};
}

// Indexes the documents of `c` (the first is where validation starts) and resolves their
// references, which may cross from one document to another and, `with_meta`, into the
// meta-schemas.
std::expected<void, std::string> index(Compiled& c, Dialect dialect, bool with_meta) {
    Indexer indexer{c, dialect};
    for (auto const& doc : c.documents) {
        // A document's own $id names it; without one its name is empty.
        std::string uri;
        if (auto const* o = doc.if_object()) {
            auto it = o->find("$id");
            bool ignored = dialect == Dialect::draft7 && o->contains("$ref");
            if (it != o->end() && it->value().is_string() && !ignored &&
                !(dialect == Dialect::draft7 && it->value().get_string().starts_with("#"))) {
                uri = document_part(resolve_uri(Uri{}, parse_uri(it->value().get_string())));
            }
        }
        // The first document's resource is the first of all, and run starts with that pair.
        auto* root = NORVO_TRY(indexer.add_resource(std::move(uri), doc));
        NORVO_TRY(indexer.walk(doc, root, 0));
    }
    for (auto const& p : indexer.pending) {
        auto const& text = p.ref->get_string();
        auto target = find(c, p.resource, text, with_meta);
        if (!target) {
            return std::unexpected(
                fmt::format("$ref {} does not resolve inside the schema", json_quoted(text)));
        }
        // Values such as `enum`, `const` and `default` hold data, not schemas.
        if (target->node->is_object() &&
            !target->resource->owner->keywords.contains(target->node)) {
            return std::unexpected(
                fmt::format("$ref {} points into a value that is not a schema", json_quoted(text)));
        }
        // A $dynamicRef is dynamic only if its fragment is a plain name and the target found is
        // the $dynamicAnchor of that name; otherwise it acts like $ref.
        if (p.dynamic) {
            auto uri = parse_uri(text);
            auto name = percent_decode(uri.fragment.value_or(""));
            if (name && !name->empty() && name->front() != '/') {
                auto const& dyn = target->resource->dynamic;
                if (auto it = dyn.find(*name); it != dyn.end() && it->second == target->node) {
                    target->dynamic_name = *name;
                }
            }
        }
        // Keyed by the address of the reference and not by its text, since the same text can lead
        // elsewhere from another resource.
        c.refs.emplace(p.ref, std::move(*target));
    }
    return {};
}

// What one schema evaluated of one value: properties and items, for `unevaluated*`.
struct Eval {
    // Views of the keys of the value being checked, which outlives the whole walk.
    std::unordered_set<std::string_view> props;
    bool all_props = false;
    // How many items from the start were evaluated; single items matched by contains are kept
    // apart in contained.
    std::size_t items = 0;
    bool all_items = false;
    std::set<std::size_t> contained;

    // Joins what two schemas evaluated of the same value. The larger count wins, since both count
    // from the first item: 2 and 3 give 3, not 5.
    void merge(Eval const& o) {
        props.insert(o.props.begin(), o.props.end());
        all_props = all_props || o.all_props;
        items = std::max(items, o.items);
        all_items = all_items || o.all_items;
        contained.insert(o.contained.begin(), o.contained.end());
    }
};

// A JSON value or text in a message, written only when the message is.
struct Shown {
    // A reference only, so it is to be used within the fail call that receives it.
    json::value const& value;
};

struct Quoted {
    std::string_view text;
};

}  // namespace
}  // namespace norvo_local_tool::schema

// The formatters stand outside the anonymous namespace and before Walk, because fmt must find the
// specializations when the messages in Walk are compiled.
template <>
struct fmt::formatter<norvo_local_tool::schema::Shown> : fmt::formatter<std::string_view> {
    auto format(norvo_local_tool::schema::Shown const& s, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", boost::json::serialize(s.value));
    }
};

template <>
struct fmt::formatter<norvo_local_tool::schema::Quoted> : fmt::formatter<std::string_view> {
    auto format(norvo_local_tool::schema::Quoted const& q, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", boost::json::serialize(boost::json::value(q.text)));
    }
};

namespace norvo_local_tool::schema {
namespace {

// Appends one JSON Pointer token to a path for as long as it lives.
class Step {
public:
    // Escapes the key as JSON Pointer asks, so the member a/b~c adds /a~1b~0c.
    Step(std::string& path, std::string_view key) : path_(path), size_(path.size()) {
        path_ += '/';
        for (char c : key) {
            if (c == '~') {
                path_ += "~0";
            } else if (c == '/') {
                path_ += "~1";
            } else {
                path_ += c;
            }
        }
    }

    Step(std::string& path, std::size_t index) : path_(path), size_(path.size()) {
        fmt::format_to(std::back_inserter(path_), "/{}", index);
    }

    Step(Step const&) = delete;
    Step& operator=(Step const&) = delete;

    // Cuts the path back to its length at construction, so steps must end in reverse order, as
    // nested scopes do. A failure has copied the path by then.
    ~Step() { path_.resize(size_); }

private:
    std::string& path_;
    std::size_t size_;
};

// The values inside `v`, itself included.
std::size_t count_values(json::value const& v) {
    // Works from its own list instead of recursing, so a deeply nested value does not use up the
    // call stack. {"a":[1,2]} counts 4: the object, the array and two numbers.
    std::size_t n = 0;
    std::vector<json::value const*> todo{&v};
    while (!todo.empty()) {
        auto const* at = todo.back();
        todo.pop_back();
        ++n;
        if (auto const* a = at->if_array()) {
            for (auto const& e : *a) {
                todo.push_back(&e);
            }
        } else if (auto const* o = at->if_object()) {
            for (auto const& kv : *o) {
                todo.push_back(&kv.value());
            }
        }
    }
    return n;
}

// The changing state of one validation. Except when follow searches for loops or dynamic anchors,
// the methods pass the schema, its resource and the value along as arguments.
struct Walk {
    // Has to stay the first field, since run sets it by position.
    std::size_t budget = base_steps;
    // JSON Pointer to the value being checked, lengthened and cut back by Step.
    std::string at{};
    // The resources entered on the way here, outermost first, as $dynamicRef needs them.
    std::vector<Resource const*> scope{};
    // The references being followed, with the value each was followed for.
    std::vector<std::pair<json::value const*, json::value const*>> active{};
    std::size_t depth = 0;
    std::size_t steps = 0;
    // Once set it stays set, and each further check fails at once, so the walk unwinds. Code that
    // turns a failure into something else has to test it.
    bool exhausted = false;

    // Failures inside `matches` are only counted: no message is written for them.
    std::size_t quiet = 0;

    template <class... Args>
    std::optional<Failure> fail(fmt::format_string<Args...> text, Args&&... args) const {
        // The caller inside matches only asks whether there is a failure, so an empty one will do.
        if (quiet > 0) {
            return Failure{};
        }
        return Failure{at, fmt::format(text, std::forward<Args>(args)...)};
    }

    void absorb(Eval& into, Eval const& from) {
        // Copying many names at each level costs time too, so it is charged to the budget.
        steps += from.props.size() + from.contained.size();
        into.merge(from);
    }

    // Asks whether the value fits, without writing a message. After a failure ev may hold part of
    // what was evaluated, so callers pass one of their own and merge it only on success.
    bool matches(json::value const& s, Resource const* res, json::value const& v, Eval* ev) {
        ++quiet;
        bool ok = !check(s, res, v, ev).has_value();
        --quiet;
        return ok;
    }

    // The entry for every schema and value pair: charges a step, settles boolean schemas and
    // passes objects on to keywords. Nothing returned means the value fits; ev may be null when
    // nobody needs to know what was evaluated.
    std::optional<Failure> check(json::value const& s, Resource const* res, json::value const& v,
                                 Eval* ev) {
        if (++steps > budget) {
            exhausted = true;
        }
        if (exhausted) {
            return fail("value needs too many steps to check against the schema");
        }
        if (s.is_bool()) {
            // A boolean schema has no keywords, so it evaluates nothing.
            return s.get_bool() ? std::nullopt : fail("value is not allowed here");
        }
        auto const* o = s.if_object();
        if (o == nullptr) {
            return std::nullopt;
        }
        if (depth >= max_depth) {
            return fail("value is nested too deeply for the schema");
        }
        // A schema with its own $id changes the resource for everything below it, references above
        // all.
        if (auto it = res->owner->by_node.find(&s); it != res->owner->by_node.end()) {
            res = it->second;
        }
        // Pushed only on a change of resource, and popped under the same condition, so each caller
        // finds the scope as it left it.
        bool pushed = scope.empty() || scope.back() != res;
        if (pushed) {
            scope.push_back(res);
        }
        ++depth;
        auto r = keywords(s, res, v, ev);
        --depth;
        if (pushed) {
            scope.pop_back();
        }
        return r;
    }

    std::optional<Failure> follow(Target const& t, json::value const& v, Eval* ev) {
        auto const* node = t.node;
        auto res = t.resource;
        // The search runs from the outermost resource inwards and the first with that dynamic
        // anchor wins. This lets a schema that extends another send the inner one's recursion back
        // to itself; with no match the static target stays.
        if (!t.dynamic_name.empty()) {
            for (auto r : scope) {
                auto const& dyn = r->dynamic;
                if (auto it = dyn.find(t.dynamic_name); it != dyn.end()) {
                    node = it->second;
                    res = r;
                    break;
                }
            }
        }
        // The same schema for the same value address, while the first is still being followed,
        // means no progress. {"$ref":"#"} is caught the second time it is followed, while a
        // recursive schema for a tree goes on, since each child is another value.
        auto key = std::make_pair(node, &v);
        if (std::find(active.begin(), active.end(), key) != active.end()) {
            return fail("the schema's references loop without reaching a value");
        }
        active.push_back(key);
        auto r = check(*node, res, v, ev);
        active.pop_back();
        return r;
    }

    // Runs the groups of keywords in an order that matters: the unevaluated ones come last because
    // they depend on what references, items, properties and combinators have evaluated.
    std::optional<Failure> keywords(json::value const& node, Resource const* res,
                                    json::value const& v, Eval* ev) {
        // Every schema object a check reaches was indexed (references into data are refused).
        auto found = res->owner->keywords.find(&node);
        NORVO_ASSERT(found != res->owner->keywords.end());
        auto const& keys = found->second;
        auto get = [&keys](Kw k) { return keys[static_cast<std::size_t>(k)]; };
        bool const modern = res->dialect == Dialect::draft2020;
        auto const* unevaluated_items = modern ? get(Kw::unevaluatedItems) : nullptr;
        auto const* unevaluated_props = modern ? get(Kw::unevaluatedProperties) : nullptr;
        // With an unevaluated keyword the results are gathered separately. Written straight to ev
        // they would mix with what neighbouring schemas evaluated, which this keyword must not
        // see, and ev may be null.
        Eval local;
        Eval* mine = ev;
        if ((unevaluated_items && v.is_array()) || (unevaluated_props && v.is_object())) {
            mine = &local;
        }
        if (auto const* ref = get(Kw::ref); ref && ref->is_string()) {
            if (auto f = follow(res->owner->refs.at(ref), v, mine)) {
                return f;
            }
            // In draft 7 a reference replaces everything beside it, so the other keywords are not
            // looked at.
            if (!modern) {
                return std::nullopt;
            }
        }
        if (auto const* ref = modern ? get(Kw::dynamic_ref) : nullptr; ref && ref->is_string()) {
            if (auto f = follow(res->owner->refs.at(ref), v, mine)) {
                return f;
            }
        }
        if (auto f = assertions(get, res, v)) {
            return f;
        }
        if (auto const* a = v.if_array()) {
            if (auto f = array(get, res, *a, mine)) {
                return f;
            }
        }
        if (auto const* o = v.if_object()) {
            if (auto f = object(get, res, v, *o, mine)) {
                return f;
            }
        }
        if (auto f = combinators(get, res, v, mine)) {
            return f;
        }
        if (unevaluated_items && v.is_array()) {
            auto const& a = v.get_array();
            if (!local.all_items) {
                // With two prefixItems, five items and a contains match at index 3, only the items
                // at 2 and 4 are checked here.
                for (std::size_t i = local.items; i < a.size(); ++i) {
                    if (local.contained.contains(i)) {
                        continue;
                    }
                    Step step(at, i);
                    if (auto f = check(*unevaluated_items, res, a[i], nullptr)) {
                        return f;
                    }
                }
            }
            // All items have now been covered one way or another, so an outer unevaluatedItems has
            // nothing left to check.
            local.all_items = true;
        }
        if (unevaluated_props && v.is_object()) {
            if (!local.all_props) {
                for (auto const& kv : v.get_object()) {
                    if (local.props.contains(kv.key())) {
                        continue;
                    }
                    Step step(at, kv.key());
                    // Handled apart from check only to name the property in the message.
                    if (unevaluated_props->is_bool() && !unevaluated_props->get_bool()) {
                        return fail("value is not allowed: the property {} is not evaluated",
                                    Quoted{kv.key()});
                    }
                    if (auto f = check(*unevaluated_props, res, kv.value(), nullptr)) {
                        return f;
                    }
                }
            }
            local.all_props = true;
        }
        // Reached only on success: the parent learns what was evaluated here, including what the
        // unevaluated keywords covered.
        if (mine == &local && ev != nullptr) {
            absorb(*ev, local);
        }
        return std::nullopt;
    }

    // The keywords that judge the value itself and evaluate none of its parts. One that does not
    // concern the value's type is passed over, so minLength does not reject a number.
    template <class Get>
    std::optional<Failure> assertions(Get const& get, Resource const* res, json::value const& v) {
        if (auto const* t = get(Kw::type)) {
            bool ok = true;
            if (t->is_string()) {
                ok = has_type(v, t->get_string());
            } else if (auto const* list = t->if_array()) {
                ok = false;
                for (auto const& e : *list) {
                    ok = ok || (e.is_string() && has_type(v, e.get_string()));
                }
            }
            if (!ok) {
                return fail("value is not of type {}", Shown{*t});
            }
        }
        if (auto const* e = get(Kw::enum_); e && e->is_array()) {
            bool found = false;
            for (auto const& x : e->get_array()) {
                // Once a match is found the comparison is no longer made, so no more steps are
                // charged.
                found = found || equal_in(x, v, steps);
            }
            if (!found) {
                return fail("value is not one of the allowed values");
            }
        }
        // A const of null works, because the pointer is null only when the keyword is absent.
        if (auto const* k = get(Kw::const_); k && !equal_in(*k, v, steps)) {
            return fail("value is not {}", Shown{*k});
        }
        if (v.is_number()) {
            if (auto f = numeric(get, v)) {
                return f;
            }
        }
        if (auto const* str = v.if_string()) {
            // Charges for scanning the text: a string of 6400 bytes adds 100 steps.
            steps += str->size() / 64;
            // Lengths are compared as doubles because a limit may be written as 3.0.
            auto n = static_cast<double>(code_points(*str));
            if (auto const* m = get(Kw::minLength); m && m->is_number() && n < as_double(*m)) {
                return fail("value is shorter than {} characters", Shown{*m});
            }
            if (auto const* m = get(Kw::maxLength); m && m->is_number() && n > as_double(*m)) {
                return fail("value is longer than {} characters", Shown{*m});
            }
            if (auto const* p = get(Kw::pattern); p && p->is_string()) {
                auto it = res->owner->patterns.find(std::string(p->get_string()));
                NORVO_ASSERT(it != res->owner->patterns.end());
                // The pattern may match anywhere in the text, so b accepts abc; a schema that
                // means the whole text must anchor it.
                if (!re2::RE2::PartialMatch(std::string_view(*str), *it->second)) {
                    return fail("value does not match {}", Quoted{p->get_string()});
                }
            }
        }
        return std::nullopt;
    }

    template <class Get>
    std::optional<Failure> numeric(Get const& get, json::value const& v) {
        // Gives bad the result of comparing the value with the limit. For a minimum of 5 and the
        // value 3 that is -1, which is below 0, so the value is refused as less than 5.
        auto bound = [&](Kw key, auto bad, char const* text) -> std::optional<Failure> {
            auto const* b = get(key);
            if (b && b->is_number() && bad(compare(v, *b))) {
                return fail("value is {} {}", text, Shown{*b});
            }
            return std::nullopt;
        };
        if (auto f = bound(
                Kw::minimum, [](int k) { return k < 0; }, "less than")) {
            return f;
        }
        if (auto f = bound(
                Kw::maximum, [](int k) { return k > 0; }, "greater than")) {
            return f;
        }
        if (auto f = bound(
                Kw::exclusiveMinimum, [](int k) { return k <= 0; }, "not greater than")) {
            return f;
        }
        if (auto f = bound(
                Kw::exclusiveMaximum, [](int k) { return k >= 0; }, "not less than")) {
            return f;
        }
        // Requiring more than zero keeps the remainder and the division below away from a zero
        // divisor.
        if (auto const* m = get(Kw::multipleOf); m && m->is_number() && as_double(*m) > 0) {
            bool ok;
            if (is_whole(v) && is_whole(*m)) {
                auto d =
                    m->is_int64() ? static_cast<std::uint64_t>(m->get_int64()) : m->get_uint64();
                std::uint64_t x = v.is_uint64() ? v.get_uint64() : 0;
                if (v.is_int64()) {
                    auto i = v.get_int64();
                    // The magnitude is formed in unsigned arithmetic, because negating the
                    // smallest int64 would overflow. The sign does not matter: -6 is a multiple of
                    // 3 as 6 is.
                    x = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
                }
                ok = x % d == 0;
            } else {
                // Fractions are rarely exact in binary: 0.3 / 0.1 gives 2.9999999999999996, which
                // lies close enough to 3, while 0.35 / 0.1 is half a unit away and fails. A
                // quotient that overflows counts as no multiple.
                auto q = as_double(v) / as_double(*m);
                ok = std::isfinite(q) &&
                     std::abs(q - std::round(q)) < 1e-9 * std::max(1.0, std::abs(q));
            }
            if (!ok) {
                return fail("value is not a multiple of {}", Shown{*m});
            }
        }
        return std::nullopt;
    }

    template <class Get>
    std::optional<Failure> array(Get const& get, Resource const* res, json::array const& a,
                                 Eval* ev) {
        if (auto const* m = get(Kw::minItems); m && m->is_number() && a.size() < as_double(*m)) {
            return fail("value has fewer than {} items", Shown{*m});
        }
        if (auto const* m = get(Kw::maxItems); m && m->is_number() && a.size() > as_double(*m)) {
            return fail("value has more than {} items", Shown{*m});
        }
        if (auto const* u = get(Kw::uniqueItems); u && u->is_bool() && u->get_bool()) {
            // Items are grouped by hash and only those in the same group are compared, instead of
            // each with every other. In [1,2,1.0] the item at index 2 falls in the group of the
            // first and is reported as the repeat.
            std::unordered_map<std::size_t, std::vector<std::size_t>> seen;
            for (std::size_t j = 0; j < a.size(); ++j) {
                auto& bucket = seen[hash_in(a[j], steps)];
                for (auto i : bucket) {
                    if (equal_in(a[i], a[j], steps)) {
                        Step step(at, j);
                        return fail("value repeats an earlier item");
                    }
                }
                bucket.push_back(j);
            }
        }
        std::size_t first_rest = 0;
        json::value const* rest = nullptr;
        // Checks items against schemas by position, for prefixItems as well as the array form of
        // items in draft 7. Items without a schema, or schemas without an item, are no failure
        // here.
        auto prefix = [&](json::array const& ps) -> std::optional<Failure> {
            for (std::size_t i = 0; i < ps.size() && i < a.size(); ++i) {
                Step step(at, i);
                // Null is passed because what is evaluated inside an item says nothing about this
                // array; the same holds for the properties of an object.
                if (auto f = check(ps[i], res, a[i], nullptr)) {
                    return f;
                }
            }
            first_rest = ps.size();
            if (ev != nullptr) {
                // With three schemas and two items only two count as evaluated.
                ev->items = std::max(ev->items, std::min(ps.size(), a.size()));
            }
            return std::nullopt;
        };
        if (res->dialect == Dialect::draft2020) {
            if (auto const* p = get(Kw::prefixItems); p && p->is_array()) {
                if (auto f = prefix(p->get_array())) {
                    return f;
                }
            }
            // The dialects name the same two parts differently: 2020-12 has prefixItems and then
            // items, draft 7 an array under items and then additionalItems. The single-schema form
            // of items covers everything, and additionalItems is then not read.
            rest = get(Kw::items);
        } else if (auto const* it = get(Kw::items)) {
            if (it->is_array()) {
                if (auto f = prefix(it->get_array())) {
                    return f;
                }
                rest = get(Kw::additionalItems);
            } else {
                rest = it;
            }
        }
        if (rest) {
            for (std::size_t i = first_rest; i < a.size(); ++i) {
                Step step(at, i);
                if (auto f = check(*rest, res, a[i], nullptr)) {
                    return f;
                }
            }
            if (ev != nullptr) {
                ev->all_items = true;
            }
        }
        if (auto const* k = get(Kw::contains)) {
            bool const modern = res->dialect == Dialect::draft2020;
            // One match is enough unless 2020-12's minContains says otherwise; draft 7 ignores
            // both counts.
            double low = 1;
            std::optional<double> high;
            if (auto const* m = get(Kw::minContains); m && m->is_number() && modern) {
                low = as_double(*m);
            }
            if (auto const* m = get(Kw::maxContains); m && m->is_number() && modern) {
                high = as_double(*m);
            }
            std::size_t n = 0;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (matches(*k, res, a[i], nullptr)) {
                    ++n;
                    // When the matched items are wanted, or there is an upper limit, all must be
                    // tried; otherwise the search ends once there are enough.
                    if (ev != nullptr) {
                        ev->contained.insert(i);
                    } else if (!high && static_cast<double>(n) >= low) {
                        break;
                    }
                }
                // Without this, running out of steps would look like items that do not match and
                // be reported as too few.
                if (exhausted) {
                    return fail("value needs too many steps to check against the schema");
                }
            }
            if (static_cast<double>(n) < low) {
                return fail("value does not contain enough matching items");
            }
            if (high && static_cast<double>(n) > *high) {
                return fail("value contains too many matching items");
            }
        }
        return std::nullopt;
    }

    // Whole is the same value as o. Schemas for the object itself need it in that form, and follow
    // recognizes loops by its address.
    template <class Get>
    std::optional<Failure> object(Get const& get, Resource const* res, json::value const& whole,
                                  json::object const& o, Eval* ev) {
        bool const modern = res->dialect == Dialect::draft2020;
        if (auto const* m = get(Kw::minProperties);
            m && m->is_number() && o.size() < as_double(*m)) {
            return fail("value has fewer than {} properties", Shown{*m});
        }
        if (auto const* m = get(Kw::maxProperties);
            m && m->is_number() && o.size() > as_double(*m)) {
            return fail("value has more than {} properties", Shown{*m});
        }
        if (auto const* r = get(Kw::required); r && r->is_array()) {
            steps += r->get_array().size();
            for (auto const& k : r->get_array()) {
                if (k.is_string() && !o.contains(k.get_string())) {
                    return fail("value lacks the property {}", Quoted{k.get_string()});
                }
            }
        }
        auto const* props = get(Kw::properties);
        auto const* pattern_props = get(Kw::patternProperties);
        auto const* additional = get(Kw::additionalProperties);
        auto const* names = get(Kw::propertyNames);
        // Without a keyword that looks at single members the loop is left at once and nothing is
        // charged.
        bool const per_member = props || pattern_props || additional || names;
        // Each member meets every pattern.
        std::size_t const patterns =
            pattern_props && pattern_props->is_object() ? pattern_props->get_object().size() : 0;
        // Charged before the loop: 100 members and 3 patterns cost 400 steps.
        steps += per_member ? o.size() * (1 + patterns) : 0;
        for (auto const& kv : o) {
            if (!per_member) {
                break;
            }
            bool known = false;
            Step step(at, kv.key());
            if (props && props->is_object()) {
                if (auto it = props->get_object().find(kv.key()); it != props->get_object().end()) {
                    known = true;
                    if (auto f = check(it->value(), res, kv.value(), nullptr)) {
                        return f;
                    }
                }
            }
            // Not an alternative to properties: a member declared there must also satisfy each
            // pattern its name matches.
            if (pattern_props && pattern_props->is_object()) {
                for (auto const& p : pattern_props->get_object()) {
                    auto re = res->owner->patterns.find(std::string(p.key()));
                    NORVO_ASSERT(re != res->owner->patterns.end());
                    if (re2::RE2::PartialMatch(std::string_view(kv.key()), *re->second)) {
                        known = true;
                        if (auto f = check(p.value(), res, kv.value(), nullptr)) {
                            return f;
                        }
                    }
                }
            }
            // Applies only to members that neither properties nor a pattern has claimed, so known
            // must be settled for both first.
            if (!known && additional) {
                if (additional->is_bool() && !additional->get_bool()) {
                    return fail("value is not allowed: the property {} is not declared",
                                Quoted{kv.key()});
                }
                if (auto f = check(*additional, res, kv.value(), nullptr)) {
                    return f;
                }
                known = true;
            }
            if (known && ev != nullptr) {
                ev->props.insert(kv.key());
            }
            // The name is checked as a string value of its own, with the path still at its member.
            // Passing this does not count as evaluating the member.
            if (names) {
                json::value name(kv.key());
                if (auto f = check(*names, res, name, nullptr)) {
                    return f;
                }
            }
        }
        auto dependent_required = [&](json::object const& deps) -> std::optional<Failure> {
            steps += deps.size();
            for (auto const& d : deps) {
                // In draft 7 dependencies mixes both forms, lists of names and schemas; this takes
                // the lists, and dependent_schemas takes the rest.
                if (!o.contains(d.key()) || !d.value().is_array()) {
                    continue;
                }
                steps += d.value().get_array().size();
                for (auto const& k : d.value().get_array()) {
                    if (k.is_string() && !o.contains(k.get_string())) {
                        return fail("value lacks the property {}, which {} needs",
                                    Quoted{k.get_string()}, Quoted{d.key()});
                    }
                }
            }
            return std::nullopt;
        };
        auto dependent_schemas = [&](json::object const& deps) -> std::optional<Failure> {
            for (auto const& d : deps) {
                if (o.contains(d.key()) && !d.value().is_array()) {
                    // The schema applies to this same object, so what it evaluates is passed on
                    // through ev.
                    if (auto f = check(d.value(), res, whole, ev)) {
                        return f;
                    }
                }
            }
            return std::nullopt;
        };
        // For draft 7 this and the lookup after it give the same keyword, read once for each form.
        auto const* required_deps = get(modern ? Kw::dependentRequired : Kw::dependencies);
        if (required_deps && required_deps->is_object()) {
            if (auto f = dependent_required(required_deps->get_object())) {
                return f;
            }
        }
        auto const* schema_deps = get(modern ? Kw::dependentSchemas : Kw::dependencies);
        if (schema_deps && schema_deps->is_object()) {
            if (auto f = dependent_schemas(schema_deps->get_object())) {
                return f;
            }
        }
        return std::nullopt;
    }

    // Keywords that apply further schemas to the same value. A failure inside anyOf, oneOf, not or
    // if is an answer and not yet an error, so each of them tests exhausted before relying on it.
    template <class Get>
    std::optional<Failure> combinators(Get const& get, Resource const* res, json::value const& v,
                                       Eval* ev) {
        if (auto const* all = get(Kw::allOf); all && all->is_array()) {
            for (auto const& s : all->get_array()) {
                // Writes straight to ev, since the first failure ends the whole check anyway.
                if (auto f = check(s, res, v, ev)) {
                    return f;
                }
            }
        }
        // A branch's annotations count only when it holds; with none wanted, stop early.
        auto branch = [&](json::value const& s) {
            if (ev == nullptr) {
                return matches(s, res, v, nullptr);
            }
            Eval e;
            if (!matches(s, res, v, &e)) {
                return false;
            }
            absorb(*ev, e);
            return true;
        };
        if (auto const* any = get(Kw::anyOf); any && any->is_array()) {
            bool ok = false;
            for (auto const& s : any->get_array()) {
                // The branch comes first in the expression so that it runs even after an earlier
                // one has held; what it evaluates is needed too when ev is given.
                ok = branch(s) || ok;
                if (ok && ev == nullptr) {
                    break;
                }
            }
            if (exhausted) {
                return fail("value needs too many steps to check against the schema");
            }
            if (!ok) {
                return fail("value matches none of the allowed schemas");
            }
        }
        if (auto const* one = get(Kw::oneOf); one && one->is_array()) {
            std::size_t n = 0;
            // Kept aside until the loop ends, because only then is it known that no second schema
            // matches.
            Eval chosen;
            for (auto const& s : one->get_array()) {
                Eval e;
                if (matches(s, res, v, ev ? &e : nullptr)) {
                    ++n;
                    chosen = std::move(e);
                }
                // A second match already decides the outcome, so the rest need not be tried.
                if (n > 1) {
                    break;
                }
            }
            if (exhausted) {
                return fail("value needs too many steps to check against the schema");
            }
            if (n != 1) {
                return n == 0 ? fail("value matches none of the schemas")
                              : fail("value matches more than one of the schemas");
            }
            if (ev != nullptr) {
                absorb(*ev, chosen);
            }
        }
        if (auto const* no = get(Kw::not_)) {
            bool hit = matches(*no, res, v, nullptr);
            // Here the test is essential: the failure caused by a spent budget would otherwise
            // count as not matching, and the value would pass.
            if (exhausted) {
                return fail("value needs too many steps to check against the schema");
            }
            if (hit) {
                return fail("value matches a schema it must not match");
            }
        }
        if (auto const* cond = get(Kw::if_)) {
            // The condition itself does not fail the value, but what it evaluates counts when it
            // holds. Without an if, then and else are not read at all, and a missing one of them
            // accepts the value.
            bool holds = branch(*cond);
            if (exhausted) {
                return fail("value needs too many steps to check against the schema");
            }
            if (auto const* then_else = holds ? get(Kw::then_) : get(Kw::else_)) {
                if (auto f = check(*then_else, res, v, ev)) {
                    return f;
                }
            }
        }
        return std::nullopt;
    }
};

// Builds the index of a built-in meta-schema directly, without validating it first, since that
// would need the meta-schema being built. For 2020-12 there are several documents, and the first
// must be the one where validation starts.
std::shared_ptr<Compiled const> build_meta(Dialect d) {
    auto c = std::make_shared<Compiled>();
    c->dialect = d;
    if (d == Dialect::draft7) {
        c->documents.push_back(json::parse(meta::draft7));
    } else {
        for (auto text : meta::draft2020) {
            c->documents.push_back(json::parse(text));
        }
    }
    // Looking into the meta-schemas from here would call meta_compiled while its static variables
    // are still being initialized, so their references must resolve among these documents.
    auto r = index(*c, d, false);
    NORVO_ASSERT(r.has_value());
    return c;
}

// The first call builds both dialects, and C++ runs the initialization of such statics once even
// if several threads arrive together.
Compiled const& meta_compiled(Dialect d) {
    static auto const draft2020 = build_meta(Dialect::draft2020);
    static auto const draft7 = build_meta(Dialect::draft7);
    return d == Dialect::draft7 ? *draft7 : *draft2020;
}

// A value made of 1000 values gets 1048576 + 32 * 1000 = 1080576 steps. The walk is new each time
// and the compiled schema is only read.
std::optional<Failure> run(Compiled const& c, json::value const& instance) {
    Walk walk{base_steps + steps_per_value * count_values(instance)};
    return walk.check(c.documents.front(), &c.resources.front(), instance, nullptr);
}

}  // namespace

// The pointers are made with an empty owner, so they count no references and delete nothing; the
// object belongs to the statics in meta_compiled.
Validator const& Validator::meta_schema(Dialect dialect) {
    // Shares the compiled meta-schema, which lives as long as the program.
    static Validator const draft2020(std::shared_ptr<detail::Compiled const>(
        std::shared_ptr<void>(), &meta_compiled(Dialect::draft2020)));
    static Validator const draft7(std::shared_ptr<detail::Compiled const>(
        std::shared_ptr<void>(), &meta_compiled(Dialect::draft7)));
    return dialect == Dialect::draft7 ? draft7 : draft2020;
}

Dialect Validator::dialect() const { return compiled_->dialect; }

// Picks the dialect, checks the schema against that meta-schema, then copies and indexes it. The
// fallback serves boolean schemas and those without a $schema; a $schema that is present but not
// recognized is an error.
std::expected<Validator, std::string> Validator::compile(json::value const& schema,
                                                         Dialect fallback) {
    auto dialect = fallback;
    if (schema.is_object()) {
        if (auto it = schema.get_object().find("$schema"); it != schema.get_object().end()) {
            auto const& s = it->value();
            std::string_view text = s.is_string() ? std::string_view(s.get_string()) : "";
            if (text == "https://json-schema.org/draft/2020-12/schema" ||
                text == "https://json-schema.org/draft/2020-12/schema#") {
                dialect = Dialect::draft2020;
            } else if (text == "http://json-schema.org/draft-07/schema#" ||
                       text == "http://json-schema.org/draft-07/schema") {
                dialect = Dialect::draft7;
            } else {
                return std::unexpected(fmt::format("unsupported $schema {}", json::serialize(s)));
            }
        }
    } else if (!schema.is_bool()) {
        return std::unexpected("a schema is an object or a boolean");
    }
    // Done before indexing, which passes over keywords of the wrong type without a word: a
    // minLength given as a string is refused here and would later simply not apply.
    if (auto f = meta_schema(dialect).validate(schema)) {
        return std::unexpected(f->pointer.empty()
                                   ? fmt::format("the schema: {}", f->message)
                                   : fmt::format("the schema at {}: {}", f->pointer, f->message));
    }
    auto c = std::make_shared<Compiled>();
    c->dialect = dialect;
    // The index points into this copy, so the caller's schema may go away afterwards. Returning
    // the validator moves only the shared pointer and leaves the copy in place.
    c->documents.push_back(schema);
    NORVO_TRY(index(*c, dialect, true));
    return Validator(std::move(c));
}

std::optional<Failure> Validator::validate(json::value const& instance) const {
    return run(*compiled_, instance);
}

}  // namespace norvo_local_tool::schema
