#include "machine/journal/sorted_json.hpp"

#include <algorithm>
#include <limits>
#include <openssl/evp.h>
#include <vector>

#include <boost/json/object.hpp>

#include "json/writer.hpp"

namespace norvo_machine::journal {

namespace {

void write_sorted(norvo_json::Writer& w, boost::json::value const& v) {
    switch (v.kind()) {
        case boost::json::kind::object: {
            auto const& o = v.get_object();
            std::vector<boost::json::key_value_pair const*> members;
            members.reserve(o.size());
            for (auto const& kv : o) {
                members.push_back(&kv);
            }
            std::sort(members.begin(), members.end(),
                      [](auto a, auto b) { return a->key() < b->key(); });
            w.begin_object();
            for (auto m : members) {
                w.key(m->key());
                write_sorted(w, m->value());
            }
            w.end_object();
            break;
        }
        case boost::json::kind::array:
            w.begin_array();
            for (auto const& e : v.get_array()) {
                write_sorted(w, e);
            }
            w.end_array();
            break;
        default:
            w.value(v);
            break;
    }
}

}  // namespace

std::string compact(boost::json::value const& v) {
    std::string out;
    norvo_json::Writer w(out);
    write_sorted(w, v);
    return out;
}

std::optional<std::uint64_t> as_u64(boost::json::value const* v) {
    if (v == nullptr) {
        return std::nullopt;
    }
    if (v->is_uint64()) {
        return v->get_uint64();
    }
    if (v->is_int64() && v->get_int64() >= 0) {
        return static_cast<std::uint64_t>(v->get_int64());
    }
    return std::nullopt;
}

std::optional<std::int32_t> as_i32(boost::json::value const* v) {
    if (v == nullptr) {
        return std::nullopt;
    }
    if (v->is_int64()) {
        auto n = v->get_int64();
        if (n >= std::numeric_limits<std::int32_t>::min() &&
            n <= std::numeric_limits<std::int32_t>::max()) {
            return static_cast<std::int32_t>(n);
        }
    }
    if (v->is_uint64() && v->get_uint64() <= std::numeric_limits<std::int32_t>::max()) {
        return static_cast<std::int32_t>(v->get_uint64());
    }
    return std::nullopt;
}

std::uint64_t char_count(std::string_view text) {
    std::uint64_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

}  // namespace norvo_machine::journal
