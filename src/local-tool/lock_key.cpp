#include "local-tool/lock_key.hpp"

#include <cstddef>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "base/assert.hpp"

namespace norvo_local_tool {

namespace {

norvo_keystore::Material wrap(std::array<std::uint8_t, 32> const& secret) {
    std::array<std::byte, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::byte>(secret[i]);
    }
    norvo_keystore::Material m{std::span<std::byte const, 32>(bytes)};
    ::OPENSSL_cleanse(bytes.data(), bytes.size());
    return m;
}

}  // namespace

LockKey::LockKey(std::array<std::uint8_t, 32> const& secret) : secret_(wrap(secret)) {}

canon::Digest LockKey::sign(std::string_view bytes) const {
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                          EVP_MAC_free);
    NORVO_ASSERT(mac != nullptr);
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                  EVP_MAC_CTX_free);
    NORVO_ASSERT(ctx != nullptr);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    auto key = secret_.bytes();
    NORVO_ASSERT(EVP_MAC_init(ctx.get(), reinterpret_cast<unsigned char const*>(key.data()),
                              key.size(), params) == 1);
    NORVO_ASSERT(EVP_MAC_update(ctx.get(), reinterpret_cast<unsigned char const*>(bytes.data()),
                                bytes.size()) == 1);
    canon::Digest out{};
    std::size_t len = 0;
    NORVO_ASSERT(EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1);
    NORVO_ASSERT(len == out.size());
    return out;
}

bool LockKey::verify(std::string_view bytes, std::string_view tag) const {
    auto want = sign(bytes);
    if (tag.size() != want.size()) {
        return false;
    }
    return ::CRYPTO_memcmp(want.data(), tag.data(), want.size()) == 0;
}

}  // namespace norvo_local_tool
