/*
 * Holds a key in one heap block whose deleter wipes it, so moving a key passes the pointer on and
 * leaves no second copy of the bytes.
 */
#include "keystore/material.hpp"

#include <cstring>
#include <openssl/crypto.h>

#include "base/assert.hpp"
#include "platform/sys_random.hpp"

namespace norvo_keystore {

void Material::Wipe::operator()(Bytes* bytes) const noexcept {
    // A plain memset before the delete could be optimised away as a dead store; OPENSSL_cleanse is
    // not.
    OPENSSL_cleanse(bytes->data(), bytes->size());
    delete bytes;
}

Material::Material(std::span<std::byte const, size> bytes) : bytes_(new Bytes) {
    std::memcpy(bytes_->data(), bytes.data(), size);
}

Result<Material> Material::random() {
    // The `Wipe` deleter clears this buffer on the failure path too.
    std::unique_ptr<Bytes, Wipe> fresh(new Bytes{});
    if (auto filled = norvo_platform::sys::getentropy(*fresh); !filled) {
        return std::unexpected(StoreError::random(filled.error().message()));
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
