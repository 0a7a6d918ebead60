#pragma once

#include <memory>
#include <string_view>

#include "keystore/key_store.hpp"
#include "keystore/keychain_client.hpp"

namespace norvo_keystore::keychain {

/// The keychain service of every item; the account is the account's name.
inline constexpr std::string_view service = "example.norvo.machine";

/// The `unavailable` error for a keychain failure: store "keychain", the failure's text.
StoreError unavailable(KeychainError const& error);

/// A key store on the keychain, one generic password item of 32 raw bytes per account.
class KeychainStore final : public KeyStore {
public:
    /// A store on `client`, shared with the threads that run its calls.
    explicit KeychainStore(ClientPtr client);

    /// A store on the user's default keychain (on Linux one that is always unavailable).
    static std::shared_ptr<KeychainStore const> open_default();

    /// Answers `StoreKind::keychain`.
    StoreKind backend() const override;

    /// The item's key; nothing without an item. An item of other than 32 bytes is `damaged`;
    /// any other keychain failure is `unavailable`.
    Result<Lookup> get(Account account) const override;

    /// Adds the item. A present item fails with `exists` (or `damaged`, as `get` reads it) and
    /// is left unchanged.
    Result<void> set(Account account, Material const& material) const override;

    /// Deletes the item; a missing item is not an error.
    Result<void> remove(Account account) const override;

private:
    ClientPtr client_;
};

}  // namespace norvo_keystore::keychain
