#include "local-tool/schema.hpp"

#include <cmath>
#include <fmt/format.h>
#include <re2/re2.h>
#include <set>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>

#include "local-tool/tool.hpp"

namespace norvo_local_tool::schema {

namespace json = boost::json;

namespace {

constexpr std::size_t max_depth = 256;

using Patterns = std::map<std::string, std::unique_ptr<re2::RE2>>;

bool is_number(json::value const& v) { return v.is_number(); }

double as_double(json::value const& v) {
    if (v.is_int64()) {
        return static_cast<double>(v.get_int64());
    }
    if (v.is_uint64()) {
        return static_cast<double>(v.get_uint64());
    }
    return v.get_double();
}

// Exact comparison where both are integers, by double otherwise: -1, 0 or 1.
int compare(json::value const& a, json::value const& b) {
    if ((a.is_int64() || a.is_uint64()) && (b.is_int64() || b.is_uint64())) {
        if (a.is_int64() && a.get_int64() < 0) {
            if (b.is_int64() && b.get_int64() < 0) {
                return a.get_int64() < b.get_int64() ? -1 : a.get_int64() > b.get_int64();
            }
            return -1;
        }
        if (b.is_int64() && b.get_int64() < 0) {
            return 1;
        }
        auto x = a.is_int64() ? static_cast<std::uint64_t>(a.get_int64()) : a.get_uint64();
        auto y = b.is_int64() ? static_cast<std::uint64_t>(b.get_int64()) : b.get_uint64();
        return x < y ? -1 : x > y;
    }
    auto x = as_double(a);
    auto y = as_double(b);
    return x < y ? -1 : x > y;
}

bool is_integer(json::value const& v) {
    if (v.is_int64() || v.is_uint64()) {
        return true;
    }
    return v.is_double() && std::isfinite(v.get_double()) &&
           std::floor(v.get_double()) == v.get_double();
}

std::string type_of(json::value const& v) {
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

bool has_type(json::value const& v, std::string_view t) {
    if (t == "integer") {
        return is_integer(v);
    }
    if (t == "number") {
        return is_number(v);
    }
    return type_of(v) == t;
}

std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

std::string escape_token(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

std::string json_quoted(std::string_view s) { return json::serialize(json::value(s)); }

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

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size() + 0 && i + 2 > s.size() - 1 + 1) {
            return std::nullopt;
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

json::value const* find_anchor(json::value const& node, std::string_view name, Dialect d) {
    if (node.is_object()) {
        auto const& o = node.get_object();
        if (d == Dialect::draft2020) {
            if (auto it = o.find("$anchor");
                it != o.end() && it->value().is_string() && it->value().get_string() == name) {
                return &node;
            }
        } else if (auto it = o.find("$id"); it != o.end() && it->value().is_string() &&
                                            it->value().get_string() == fmt::format("#{}", name)) {
            return &node;
        }
        for (auto const& kv : o) {
            if (kv.key() == "enum" || kv.key() == "const") {
                continue;
            }
            if (auto* f = find_anchor(kv.value(), name, d)) {
                return f;
            }
        }
    } else if (node.is_array()) {
        for (auto const& e : node.get_array()) {
            if (auto* f = find_anchor(e, name, d)) {
                return f;
            }
        }
    }
    return nullptr;
}

// The schema a reference inside `root` names, or nothing.
json::value const* resolve(json::value const& root, std::string_view ref, Dialect d) {
    if (ref.empty() || ref.front() != '#') {
        return nullptr;
    }
    auto decoded = percent_decode(ref.substr(1));
    if (!decoded) {
        return nullptr;
    }
    std::string_view rest = *decoded;
    if (rest.empty()) {
        return &root;
    }
    if (rest.front() != '/') {
        return find_anchor(root, rest, d);
    }
    json::value const* at = &root;
    while (!rest.empty()) {
        rest.remove_prefix(1);
        auto end = rest.find('/');
        auto raw = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        std::string token;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
                token += raw[i + 1] == '0' ? '~' : '/';
                ++i;
            } else {
                token += raw[i];
            }
        }
        if (at->is_object()) {
            auto it = at->get_object().find(token);
            if (it == at->get_object().end()) {
                return nullptr;
            }
            at = &it->value();
        } else if (at->is_array()) {
            if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos) {
                return nullptr;
            }
            auto index = std::stoull(token);
            if (index >= at->get_array().size()) {
                return nullptr;
            }
            at = &at->get_array()[index];
        } else {
            return nullptr;
        }
    }
    return at;
}

// Every pattern of the schema compiled, every reference resolved.
std::expected<void, std::string> prepare(json::value const& root, json::value const& node,
                                         Dialect d, Patterns& patterns, std::size_t depth) {
    if (depth > max_depth) {
        return std::unexpected("the schema is nested too deeply");
    }
    auto add = [&](std::string const& p) -> std::expected<void, std::string> {
        if (patterns.contains(p)) {
            return {};
        }
        re2::RE2::Options options;
        options.set_log_errors(false);
        auto re = std::make_unique<re2::RE2>(p, options);
        if (!re->ok()) {
            return std::unexpected(fmt::format("pattern {}: {}", json_quoted(p), re->error()));
        }
        patterns.emplace(p, std::move(re));
        return {};
    };
    if (node.is_array()) {
        for (auto const& e : node.get_array()) {
            if (auto r = prepare(root, e, d, patterns, depth + 1); !r) {
                return r;
            }
        }
        return {};
    }
    if (!node.is_object()) {
        return {};
    }
    for (auto const& kv : node.get_object()) {
        auto const& v = kv.value();
        if (kv.key() == "enum" || kv.key() == "const" || kv.key() == "default" ||
            kv.key() == "examples") {
            continue;
        }
        if (kv.key() == "pattern" && v.is_string()) {
            if (auto r = add(std::string(v.get_string())); !r) {
                return r;
            }
            continue;
        }
        if (kv.key() == "patternProperties" && v.is_object()) {
            for (auto const& p : v.get_object()) {
                if (auto r = add(std::string(p.key())); !r) {
                    return r;
                }
            }
        }
        if (kv.key() == "$ref" && v.is_string()) {
            if (resolve(root, v.get_string(), d) == nullptr) {
                return std::unexpected(fmt::format("$ref {} does not resolve inside the schema",
                                                   json_quoted(v.get_string())));
            }
            continue;
        }
        if (auto r = prepare(root, v, d, patterns, depth + 1); !r) {
            return r;
        }
    }
    return {};
}

}  // namespace

bool equal(json::value const& a, json::value const& b) {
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
            if (!equal(x[i], y[i])) {
                return false;
            }
        }
        return true;
    }
    if (a.is_object()) {
        auto const& x = a.get_object();
        auto const& y = b.get_object();
        if (x.size() != y.size()) {
            return false;
        }
        for (auto const& kv : x) {
            auto it = y.find(kv.key());
            if (it == y.end() || !equal(kv.value(), it->value())) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

struct Walk {
    json::value const& root;
    Patterns const& patterns;
    Dialect dialect;
    std::set<std::pair<json::value const*, json::value const*>> refs{};
    std::size_t depth = 0;

    static std::optional<Failure> fail(std::string const& pointer, std::string message) {
        return Failure{pointer, std::move(message)};
    }

    bool matches(json::value const& s, json::value const& v) {
        std::string ignored;
        return !check(s, v, ignored).has_value();
    }

    std::optional<Failure> check(json::value const& s, json::value const& v,
                                 std::string const& at) {
        if (s.is_bool()) {
            return s.get_bool() ? std::nullopt : fail(at, "value is not allowed here");
        }
        if (!s.is_object()) {
            return std::nullopt;
        }
        if (++depth > max_depth) {
            --depth;
            return fail(at, "value is nested too deeply for the schema");
        }
        auto r = keywords(s.get_object(), v, at);
        --depth;
        return r;
    }

    std::optional<Failure> reference(json::value const& ref, json::value const& v,
                                     std::string const& at) {
        auto const* target = resolve(root, ref.get_string(), dialect);
        if (target == nullptr) {
            return fail(at, fmt::format("$ref {} does not resolve", json_quoted(ref.get_string())));
        }
        auto key = std::make_pair(target, &v);
        if (!refs.insert(key).second) {
            return fail(at, "the schema's references loop without reaching a value");
        }
        auto r = check(*target, v, at);
        refs.erase(key);
        return r;
    }

    std::optional<Failure> keywords(json::object const& s, json::value const& v,
                                    std::string const& at) {
        auto get = [&](std::string_view k) -> json::value const* {
            auto it = s.find(k);
            return it == s.end() ? nullptr : &it->value();
        };
        if (auto const* ref = get("$ref"); ref && ref->is_string()) {
            if (auto f = reference(*ref, v, at)) {
                return f;
            }
            if (dialect == Dialect::draft7) {
                return std::nullopt;
            }
        }
        if (auto const* t = get("type")) {
            bool ok = false;
            if (t->is_string()) {
                ok = has_type(v, t->get_string());
            } else if (t->is_array()) {
                for (auto const& e : t->get_array()) {
                    ok = ok || (e.is_string() && has_type(v, e.get_string()));
                }
            } else {
                ok = true;
            }
            if (!ok) {
                return fail(at, fmt::format("value is not of type {}", json::serialize(*t)));
            }
        }
        if (auto const* e = get("enum"); e && e->is_array()) {
            bool found = false;
            for (auto const& x : e->get_array()) {
                found = found || equal(x, v);
            }
            if (!found) {
                return fail(at, "value is not one of the allowed values");
            }
        }
        if (auto const* c = get("const"); c && !equal(*c, v)) {
            return fail(at, fmt::format("value is not {}", json::serialize(*c)));
        }
        if (v.is_number()) {
            if (auto f = numeric(get, v, at)) {
                return f;
            }
        }
        if (v.is_string()) {
            auto const& str = v.get_string();
            auto n = code_points(str);
            if (auto const* m = get("minLength"); m && m->is_number() && n < as_double(*m)) {
                return fail(at, fmt::format("value is shorter than {} characters", as_double(*m)));
            }
            if (auto const* m = get("maxLength"); m && m->is_number() && n > as_double(*m)) {
                return fail(at, fmt::format("value is longer than {} characters", as_double(*m)));
            }
            if (auto const* p = get("pattern"); p && p->is_string()) {
                auto it = patterns.find(std::string(p->get_string()));
                if (it != patterns.end() &&
                    !re2::RE2::PartialMatch(std::string_view(str), *it->second)) {
                    return fail(
                        at, fmt::format("value does not match {}", json_quoted(p->get_string())));
                }
            }
        }
        if (v.is_array()) {
            if (auto f = array(get, v.get_array(), at)) {
                return f;
            }
        }
        if (v.is_object()) {
            if (auto f = object(get, v.get_object(), at)) {
                return f;
            }
        }
        return combinators(get, v, at);
    }

    template <class Get>
    std::optional<Failure> numeric(Get const& get, json::value const& v, std::string const& at) {
        auto bound = [&](char const* key, auto bad, char const* text) -> std::optional<Failure> {
            auto const* b = get(key);
            if (b && b->is_number() && bad(compare(v, *b))) {
                return fail(at, fmt::format("value is {} {}", text, json::serialize(*b)));
            }
            return std::nullopt;
        };
        if (auto f = bound(
                "minimum", [](int c) { return c < 0; }, "less than")) {
            return f;
        }
        if (auto f = bound(
                "maximum", [](int c) { return c > 0; }, "greater than")) {
            return f;
        }
        if (auto f = bound(
                "exclusiveMinimum", [](int c) { return c <= 0; }, "not greater than")) {
            return f;
        }
        if (auto f = bound(
                "exclusiveMaximum", [](int c) { return c >= 0; }, "not less than")) {
            return f;
        }
        if (auto const* m = get("multipleOf"); m && m->is_number() && as_double(*m) > 0) {
            bool ok;
            if ((v.is_int64() || v.is_uint64()) && (m->is_int64() || m->is_uint64())) {
                auto d =
                    m->is_int64() ? static_cast<std::uint64_t>(m->get_int64()) : m->get_uint64();
                auto x = v.is_int64()
                             ? static_cast<std::uint64_t>(
                                   v.get_int64() < 0 ? -(v.get_int64() + 1) + 1 : v.get_int64())
                             : v.get_uint64();
                ok = x % d == 0;
            } else {
                auto q = as_double(v) / as_double(*m);
                ok = std::isfinite(q) &&
                     std::abs(q - std::round(q)) < 1e-9 * std::max(1.0, std::abs(q));
            }
            if (!ok) {
                return fail(at, fmt::format("value is not a multiple of {}", json::serialize(*m)));
            }
        }
        return std::nullopt;
    }

    template <class Get>
    std::optional<Failure> array(Get const& get, json::array const& a, std::string const& at) {
        auto item = [&](std::size_t i) { return fmt::format("{}/{}", at, i); };
        if (auto const* m = get("minItems"); m && m->is_number() && a.size() < as_double(*m)) {
            return fail(at, fmt::format("value has fewer than {} items", json::serialize(*m)));
        }
        if (auto const* m = get("maxItems"); m && m->is_number() && a.size() > as_double(*m)) {
            return fail(at, fmt::format("value has more than {} items", json::serialize(*m)));
        }
        if (auto const* u = get("uniqueItems"); u && u->is_bool() && u->get_bool()) {
            for (std::size_t i = 0; i < a.size(); ++i) {
                for (std::size_t j = i + 1; j < a.size(); ++j) {
                    if (equal(a[i], a[j])) {
                        return fail(item(j), "value repeats an earlier item");
                    }
                }
            }
        }
        std::size_t first_rest = 0;
        json::value const* rest = nullptr;
        if (dialect == Dialect::draft2020) {
            if (auto const* p = get("prefixItems"); p && p->is_array()) {
                auto const& ps = p->get_array();
                for (std::size_t i = 0; i < ps.size() && i < a.size(); ++i) {
                    if (auto f = check(ps[i], a[i], item(i))) {
                        return f;
                    }
                }
                first_rest = ps.size();
            }
            rest = get("items");
        } else if (auto const* it = get("items")) {
            if (it->is_array()) {
                auto const& ps = it->get_array();
                for (std::size_t i = 0; i < ps.size() && i < a.size(); ++i) {
                    if (auto f = check(ps[i], a[i], item(i))) {
                        return f;
                    }
                }
                first_rest = ps.size();
                rest = get("additionalItems");
            } else {
                rest = it;
            }
        }
        if (rest) {
            for (std::size_t i = first_rest; i < a.size(); ++i) {
                if (auto f = check(*rest, a[i], item(i))) {
                    return f;
                }
            }
        }
        if (auto const* c = get("contains")) {
            std::size_t n = 0;
            for (auto const& e : a) {
                n += matches(*c, e) ? 1 : 0;
            }
            double low = 1;
            if (auto const* m = get("minContains");
                m && m->is_number() && dialect == Dialect::draft2020) {
                low = as_double(*m);
            }
            if (n < low) {
                return fail(at, "value does not contain enough matching items");
            }
            if (auto const* m = get("maxContains");
                m && m->is_number() && dialect == Dialect::draft2020 && n > as_double(*m)) {
                return fail(at, "value contains too many matching items");
            }
        }
        return std::nullopt;
    }

    template <class Get>
    std::optional<Failure> object(Get const& get, json::object const& o, std::string const& at) {
        auto member = [&](std::string_view k) { return fmt::format("{}/{}", at, escape_token(k)); };
        if (auto const* m = get("minProperties"); m && m->is_number() && o.size() < as_double(*m)) {
            return fail(at, fmt::format("value has fewer than {} properties", json::serialize(*m)));
        }
        if (auto const* m = get("maxProperties"); m && m->is_number() && o.size() > as_double(*m)) {
            return fail(at, fmt::format("value has more than {} properties", json::serialize(*m)));
        }
        if (auto const* r = get("required"); r && r->is_array()) {
            for (auto const& k : r->get_array()) {
                if (k.is_string() && !o.contains(k.get_string())) {
                    return fail(at, fmt::format("value lacks the property {}",
                                                json_quoted(k.get_string())));
                }
            }
        }
        auto const* props = get("properties");
        auto const* pattern_props = get("patternProperties");
        auto const* additional = get("additionalProperties");
        for (auto const& kv : o) {
            bool known = false;
            if (props && props->is_object()) {
                if (auto it = props->get_object().find(kv.key()); it != props->get_object().end()) {
                    known = true;
                    if (auto f = check(it->value(), kv.value(), member(kv.key()))) {
                        return f;
                    }
                }
            }
            if (pattern_props && pattern_props->is_object()) {
                for (auto const& p : pattern_props->get_object()) {
                    auto re = patterns.find(std::string(p.key()));
                    if (re != patterns.end() &&
                        re2::RE2::PartialMatch(std::string_view(kv.key()), *re->second)) {
                        known = true;
                        if (auto f = check(p.value(), kv.value(), member(kv.key()))) {
                            return f;
                        }
                    }
                }
            }
            if (!known && additional) {
                if (additional->is_bool() && !additional->get_bool()) {
                    return fail(member(kv.key()),
                                fmt::format("value is not allowed: the property {} is not declared",
                                            json_quoted(kv.key())));
                }
                if (auto f = check(*additional, kv.value(), member(kv.key()))) {
                    return f;
                }
            }
            if (auto const* names = get("propertyNames")) {
                if (auto f = check(*names, json::value(kv.key()), member(kv.key()))) {
                    return f;
                }
            }
        }
        auto dependent_required = [&](json::object const& deps) -> std::optional<Failure> {
            for (auto const& d : deps) {
                if (!o.contains(d.key()) || !d.value().is_array()) {
                    continue;
                }
                for (auto const& k : d.value().get_array()) {
                    if (k.is_string() && !o.contains(k.get_string())) {
                        return fail(at,
                                    fmt::format("value lacks the property {}, which {} needs",
                                                json_quoted(k.get_string()), json_quoted(d.key())));
                    }
                }
            }
            return std::nullopt;
        };
        auto dependent_schemas = [&](json::object const& deps) -> std::optional<Failure> {
            for (auto const& d : deps) {
                if (o.contains(d.key()) && !d.value().is_array()) {
                    if (auto f = check(d.value(), json::value(o), at)) {
                        return f;
                    }
                }
            }
            return std::nullopt;
        };
        for (auto const* key : {"dependentRequired", "dependencies"}) {
            if (auto const* d = get(key); d && d->is_object()) {
                if (auto f = dependent_required(d->get_object())) {
                    return f;
                }
            }
        }
        for (auto const* key : {"dependentSchemas", "dependencies"}) {
            if (auto const* d = get(key); d && d->is_object()) {
                if (auto f = dependent_schemas(d->get_object())) {
                    return f;
                }
            }
        }
        return std::nullopt;
    }

    template <class Get>
    std::optional<Failure> combinators(Get const& get, json::value const& v,
                                       std::string const& at) {
        if (auto const* all = get("allOf"); all && all->is_array()) {
            for (auto const& s : all->get_array()) {
                if (auto f = check(s, v, at)) {
                    return f;
                }
            }
        }
        if (auto const* any = get("anyOf"); any && any->is_array()) {
            bool ok = false;
            for (auto const& s : any->get_array()) {
                ok = ok || matches(s, v);
            }
            if (!ok) {
                return fail(at, "value matches none of the allowed schemas");
            }
        }
        if (auto const* one = get("oneOf"); one && one->is_array()) {
            std::size_t n = 0;
            for (auto const& s : one->get_array()) {
                n += matches(s, v) ? 1 : 0;
            }
            if (n != 1) {
                return fail(at, n == 0 ? "value matches none of the schemas"
                                       : "value matches more than one of the schemas");
            }
        }
        if (auto const* no = get("not"); no && matches(*no, v)) {
            return fail(at, "value matches a schema it must not match");
        }
        if (auto const* cond = get("if")) {
            auto const* branch = matches(*cond, v) ? get("then") : get("else");
            if (branch) {
                if (auto f = check(*branch, v, at)) {
                    return f;
                }
            }
        }
        return std::nullopt;
    }
};

Validator::Validator(Validator&&) noexcept = default;
Validator& Validator::operator=(Validator&&) noexcept = default;
Validator::~Validator() = default;

std::expected<Validator, std::string> Validator::compile(json::value const& schema,
                                                         Dialect fallback) {
    Validator v;
    v.dialect_ = fallback;
    if (schema.is_object()) {
        if (auto it = schema.get_object().find("$schema"); it != schema.get_object().end()) {
            auto const& s = it->value();
            std::string_view text = s.is_string() ? std::string_view(s.get_string()) : "";
            if (text == "https://json-schema.org/draft/2020-12/schema" ||
                text == "https://json-schema.org/draft/2020-12/schema#") {
                v.dialect_ = Dialect::draft2020;
            } else if (text == "http://json-schema.org/draft-07/schema#" ||
                       text == "http://json-schema.org/draft-07/schema") {
                v.dialect_ = Dialect::draft7;
            } else {
                return std::unexpected(fmt::format("unsupported $schema {}", json::serialize(s)));
            }
        }
    } else if (!schema.is_bool()) {
        return std::unexpected("a schema is an object or a boolean");
    }
    if (auto outside = tool::outside_ref(schema)) {
        return std::unexpected(
            fmt::format(R"($ref {} points outside the schema; only "#..." is allowed)",
                        tool::quote_text(*outside)));
    }
    auto root = std::make_shared<json::value const>(schema);
    auto patterns = std::make_shared<Patterns>();
    if (auto r = prepare(*root, *root, v.dialect_, *patterns, 0); !r) {
        return std::unexpected(r.error());
    }
    v.root_ = std::move(root);
    v.patterns_ = std::move(patterns);
    return v;
}

std::optional<Failure> Validator::validate(json::value const& instance) const {
    Walk walk{*root_, *patterns_, dialect_};
    return walk.check(*root_, instance, "");
}

}  // namespace norvo_local_tool::schema
