/*
 * Computes and compares the HMAC-SHA256 tags that seal lock entries; verify recomputes the tag
 * from the bytes and the held secret instead of keeping any state between calls.
 */
#include "local-tool/lock_key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace norvo_local_tool {

canon::Digest LockKey::tag(std::string_view bytes) const {
    // HMAC is not told the size of this buffer; a Digest is 32 bytes, exactly the length of a
    // SHA-256 tag.
    canon::Digest out{};
    unsigned int len = 0;
    ::HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
           reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), out.data(), &len);
    return out;
}

bool LockKey::verify(std::string_view bytes, std::string_view tag) const {
    auto want = this->tag(bytes);
    // CRYPTO_memcmp reads want.size() bytes from both sides, so a shorter tag has to be turned
    // away first or the read would run past its end. Here `tag` is the parameter, which is why the
    // method is called through `this`.
    if (tag.size() != want.size()) {
        return false;
    }
    return ::CRYPTO_memcmp(want.data(), tag.data(), want.size()) == 0;
}

}  // namespace norvo_local_tool
