/*
 * Turns JSON values into key-sorted text, reads integers out of them with range checks, and hashes
 * bytes to hexadecimal. The text does not depend on the order in which keys were added, so a line
 * rebuilt from the same members reads the same. The integer readers give nullopt for a null
 * pointer, so the result of a key lookup can be passed straight in.
 */
#include "machine/journal/sorted_json.hpp"

#include <algorithm>
#include <limits>
#include <openssl/evp.h>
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
    // Boost.JSON parses an integer that fits 64 signed bits as int64, so this is the usual branch
    // for parsed lines; a negative number gives nullopt.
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

namespace {

// Owns one thread's hashing context and frees it when the thread ends.
struct DigestContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();

    ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    std::string out;
    append_sha256_hex(out, bytes);
    return out;
}

void append_sha256_hex(std::string& out, std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Fetched once: the implicit fetch of EVP_sha256() costs more than hashing a short line.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD const* md = sha256 != nullptr ? sha256 : EVP_sha256();
    // One context a thread, reset by each use, rather than one made and freed per line.
    thread_local DigestContext context;
    // If the context could not be made or a step fails, the one-shot call below hashes the bytes
    // afresh.
    if (context.ctx == nullptr || EVP_DigestInit_ex2(context.ctx, md, nullptr) != 1 ||
        EVP_DigestUpdate(context.ctx, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.ctx, digest, &len) != 1) {
        len = 0;
        EVP_Digest(bytes.data(), bytes.size(), digest, &len, md, nullptr);
    }
    constexpr std::string_view digits = "0123456789abcdef";
    std::size_t const at = out.size();
    out.resize_and_overwrite(at + 2 * std::size_t{len}, [&](char* d, std::size_t n) {
        for (unsigned i = 0; i < len; ++i) {
            // High half first: the byte 0x2d becomes 2, then d. Text already in `out` lies before
            // `at` and is kept.
            d[at + 2 * i] = digits[digest[i] >> 4];
            d[at + 2 * i + 1] = digits[digest[i] & 15];
        }
        return n;
    });
}

}  // namespace norvo_machine::journal
