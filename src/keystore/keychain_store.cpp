/*
 * Keeps keys as keychain items by turning each operation into calls on the shared client and each
 * client failure into a store error. A missing item is an ordinary answer for `get` and `remove`,
 * while other client failures become `unavailable`. `set` relies on `get` to learn whether an item
 * is present.
 */
#include "keystore/keychain_store.hpp"

#include <fmt/format.h>

#include "keystore/store_kind.hpp"

namespace norvo_keystore::keychain {

StoreError unavailable(KeychainError const& error) {
    return StoreError::unavailable(std::string(store_kind_name(StoreKind::keychain)), error.text);
}

KeychainStore::KeychainStore(ClientPtr client) : client_(std::move(client)) {}

std::shared_ptr<KeychainStore const> KeychainStore::open_default() {
    return std::make_shared<KeychainStore const>(default_client());
}

StoreKind KeychainStore::backend() const { return StoreKind::keychain; }

Result<Lookup> KeychainStore::get(Account account) const {
    auto const name = account_name(account);
    auto data = client_->read(service, name);
    if (!data) {
        if (data.error().no_such_item) {
            return Lookup{};
        }
        return std::unexpected(unavailable(data.error()));
    }
    auto const bytes = data->bytes();
    // This check must come before `first`, which is undefined on a shorter span. An item of 31
    // bytes ends here as `damaged`.
    if (bytes.size() != Material::size) {
        return std::unexpected(StoreError::damaged(
            fmt::format("the keychain item {}/{} holds {} bytes, not 32; it is never replaced",
                        service, name, bytes.size())));
    }
    return Lookup{Material(bytes.first<Material::size>())};
}

Result<void> KeychainStore::set(Account account, Material const& material) const {
    // An item of the wrong length fails here with `damaged`, so `add` is reached only after `get`
    // found no item.
    auto present = get(account);
    if (!present) {
        return std::unexpected(std::move(present).error());
    }
    if (*present) {
        return std::unexpected(StoreError::exists(std::string(account_name(account))));
    }
    if (auto added = client_->add(service, account_name(account), material.bytes()); !added) {
        return std::unexpected(unavailable(added.error()));
    }
    return {};
}

Result<void> KeychainStore::remove(Account account) const {
    // A missing item counts as removed, so a repeated call succeeds.
    if (auto erased = client_->erase(service, account_name(account));
        !erased && !erased.error().no_such_item) {
        return std::unexpected(unavailable(erased.error()));
    }
    return {};
}

}  // namespace norvo_keystore::keychain
