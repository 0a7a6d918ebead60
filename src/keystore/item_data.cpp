/*
 * Overwrites keychain item bytes before their memory is given up, on destruction and on move
 * assignment.
 */
#include <openssl/crypto.h>

#include "keystore/keychain_client.hpp"

namespace norvo_keystore::keychain {

ItemData::ItemData(std::span<std::byte const> bytes) : bytes_(bytes.begin(), bytes.end()) {}

ItemData& ItemData::operator=(ItemData&& o) noexcept {
    if (this != &o) {
        // The vector's move assignment can free the old buffer without clearing it, so the wipe
        // comes first.
        wipe();
        bytes_ = std::move(o.bytes_);
    }
    return *this;
}

ItemData::~ItemData() { wipe(); }

void ItemData::wipe() noexcept {
    if (!bytes_.empty()) {
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
    }
}

}  // namespace norvo_keystore::keychain
