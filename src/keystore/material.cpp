#include "keystore/material.hpp"

#include <cstring>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/assert.hpp"

namespace norvo_keystore {

void Material::Wipe::operator()(Bytes* bytes) const noexcept {
    OPENSSL_cleanse(bytes->data(), bytes->size());
    delete bytes;
}

Material::Material(std::span<std::byte const, size> bytes) : bytes_(new Bytes) {
    std::memcpy(bytes_->data(), bytes.data(), size);
}

Result<Material> Material::random() {
    std::unique_ptr<Bytes, Wipe> fresh(new Bytes{});
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh->data()), static_cast<int>(size)) != 1) {
        unsigned long code = ERR_get_error();
        char text[256] = "the random source failed";
        if (code != 0) {
            ERR_error_string_n(code, text, sizeof text);
        }
        ERR_clear_error();
        return std::unexpected(StoreError::random(text));
    }
    Material out(*fresh);
    return out;
}

std::span<std::byte const, Material::size> Material::bytes() const {
    NORVO_ASSERT(bytes_ != nullptr);
    return std::span<std::byte const, size>(*bytes_);
}

Material Material::duplicate() const { return Material(bytes()); }

}  // namespace norvo_keystore
