#pragma once

#include <chrono>
#include <string_view>

#include "keystore/key_store.hpp"

namespace norvo_keystore::bounded {

/// The bound the system puts on every keychain call.
inline constexpr std::chrono::milliseconds keychain_bound = std::chrono::seconds{8};

/// Runs every call of an inner store on a short-lived thread of its own, named
/// "norvo-keystore-{op}" (the system keeps its first 15 bytes), and gives up after the bound:
/// a keychain that does not answer holds its caller up for the bound at most. A call that gave
/// up is left running; its late answer is dropped (and a key in it wiped).
class Bounded final : public KeyStore {
public:
    /// Wraps `inner`, which the worker threads keep alive for as long as they run.
    explicit Bounded(KeyStorePtr inner, std::chrono::milliseconds bound = keychain_bound);

    /// The inner store's kind.
    StoreKind backend() const override;

    /// The inner store's answer, or `unavailable` when it did not answer within the bound or no
    /// thread could be started for it. The same for `set` and `remove` (named "delete").
    Result<Lookup> get(Account account) const override;
    Result<void> set(Account account, Material const& material) const override;
    Result<void> remove(Account account) const override;

    std::chrono::milliseconds bound() const { return bound_; }

private:
    KeyStorePtr inner_;
    std::chrono::milliseconds bound_;
};

/// "the keychain key store is unavailable: the {op} call did not answer within {} s", the bound
/// in whole seconds.
StoreError timed_out(std::string_view op, std::chrono::milliseconds bound);

/// "the keychain key store is unavailable: could not start the {op} call: {why}".
StoreError could_not_start(std::string_view op, std::string_view why);

}  // namespace norvo_keystore::bounded
