#include "machine/journal/sorted_json.hpp"

#include <algorithm>
#include <limits>
#include <openssl/sha.h>
#include <vector>

#include <boost/json/object.hpp>

#include "json/sorted_writer.hpp"
#include "json/writer.hpp"

namespace norvo_machine::journal {

std::string compact(boost::json::value const& v) {
    std::string out;
    norvo_json::Writer w(out);
    norvo_json::write_sorted(w, v);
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

std::string sha256_hex(std::string_view bytes) {
    std::string out;
    append_sha256_hex(out, bytes);
    return out;
}

void append_sha256_hex(std::string& out, std::string_view bytes) {
    // On a context of its own on the stack: the EVP road makes and clears a provider context
    // on the heap for every digest, which costs more than hashing a short line. Both run the
    // same block function.
    // OpenSSL 3 marks these functions deprecated in favour of EVP, and keeps them.
    unsigned char digest[SHA256_DIGEST_LENGTH];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, bytes.data(), bytes.size());
    SHA256_Final(digest, &context);
#pragma GCC diagnostic pop
    constexpr std::string_view digits = "0123456789abcdef";
    std::size_t const at = out.size();
    out.resize_and_overwrite(at + 2 * sizeof digest, [&](char* d, std::size_t n) {
        for (std::size_t i = 0; i < sizeof digest; ++i) {
            d[at + 2 * i] = digits[digest[i] >> 4];
            d[at + 2 * i + 1] = digits[digest[i] & 15];
        }
        return n;
    });
}

}  // namespace norvo_machine::journal
