#pragma once

#include <memory>
#include <optional>

#include "keystore/account.hpp"
#include "keystore/material.hpp"
#include "keystore/store_error.hpp"
#include "keystore/store_kind.hpp"

namespace norvo_keystore {

/// The answer of `KeyStore::get`: the key, or nothing when the store has none for the account.
using Lookup = std::optional<Material>;

/// A place that holds the machine's secret keys, one per account. Stores are handles: their
/// operations are const and safe to call from several threads at once.
class KeyStore {
public:
    virtual ~KeyStore() = default;

    /// The kind of store this is.
    virtual StoreKind backend() const = 0;

    /// The account's key, nothing when there is none, or why it cannot be read.
    virtual Result<Lookup> get(Account account) const = 0;

    /// Stores a new key. Never replaces one: a present key fails with `exists`.
    virtual Result<void> set(Account account, Material const& material) const = 0;

    /// Removes the account's key. (The operation the interface calls "delete".)
    virtual Result<void> remove(Account account) const = 0;
};

using KeyStorePtr = std::shared_ptr<KeyStore const>;

}  // namespace norvo_keystore
