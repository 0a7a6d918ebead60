/*
 * Reads typed members out of parsed JSON objects for the log readers. A record is first parsed
 * down to the keys a reader lists, then the helpers fetch members one at a time. They report a
 * wrong kind or range by returning false, so callers can chain them and stop at the first bad
 * member.
 */
#include "usage/detail/fields.hpp"

#include <limits>

namespace norvo_usage::detail {

std::optional<value> parse_record(std::string_view text, norvo_json::KeepKeys const& keep) {
    auto v = norvo_json::parse_kept(text, keep);
    if (!v || !v->is_object()) {
        return std::nullopt;
    }
    return std::move(*v);
}

// The view in `out` points into the parsed value, which must outlive it. Missing and null both
// succeed with `out` empty, while another kind such as a number fails.
bool opt_string(object const& o, std::string_view key, std::optional<std::string_view>& out) {
    out.reset();
    auto const* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) {
        return true;
    }
    auto const* s = v->if_string();
    if (s == nullptr) {
        return false;
    }
    out = std::string_view(s->data(), s->size());
    return true;
}

bool opt_object(object const& o, std::string_view key, object const*& out) {
    out = nullptr;
    auto const* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) {
        return true;
    }
    out = v->if_object();
    return out != nullptr;
}

namespace {

// Tries both integer kinds, because a JSON value can hold a non-negative number as signed or
// unsigned. Negative numbers and doubles fail, so 5.0 stored as a double is refused.
bool as_u64(value const& v, std::uint64_t& out) {
    if (auto const* u = v.if_uint64()) {
        out = *u;
        return true;
    }
    if (auto const* i = v.if_int64()) {
        if (*i < 0) {
            return false;
        }
        out = static_cast<std::uint64_t>(*i);
        return true;
    }
    return false;
}

}  // namespace

// The fallback applies to a missing key alone; an explicit null reaches as_u64 and fails, unlike
// in the opt_ helpers.
bool count(object const& o, std::string_view key, std::uint64_t& out, std::uint64_t fallback) {
    auto const* v = o.if_contains(key);
    if (v == nullptr) {
        out = fallback;
        return true;
    }
    return as_u64(*v, out);
}

bool required_count(object const& o, std::string_view key, std::uint64_t& out) {
    auto const* v = o.if_contains(key);
    return v != nullptr && as_u64(*v, out);
}

bool opt_i64(object const& o, std::string_view key, std::optional<std::int64_t>& out) {
    out.reset();
    auto const* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) {
        return true;
    }
    if (auto const* i = v->if_int64()) {
        out = *i;
        return true;
    }
    if (auto const* u = v->if_uint64()) {
        // An unsigned value above 2^63 - 1 has no signed equivalent, so it is refused rather than
        // wrapped to a negative.
        if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return false;
        }
        out = static_cast<std::int64_t>(*u);
        return true;
    }
    return false;
}

}  // namespace norvo_usage::detail
