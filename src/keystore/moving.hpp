#pragma once

#include <optional>

#include "keystore/file_store.hpp"
#include "keystore/key_store.hpp"

/// Finding an account's key in the keychain or in its key file, moving a key from its file into
/// the keychain with a read-back check, and creating new keys in the keychain. A key file whose
/// key moved holds the retired-key line afterwards, so nothing reads a stale copy. Nothing here
/// moves a key back into its file, and a key held in both places with different fingerprints
/// is reported, never resolved.
namespace norvo_keystore::moving {

/// A key that `find` found.
struct FoundKey {
    Material material;
    StoreKind kind;      // where the key was taken from: the store's kind, or `file`
    bool moved = false;  // true when this call moved the key from its file into the store
};

/// What `find` does with a key that only its file holds.
enum class KeyFile { keep, move };

/// The account's key: from `store` (in the system the bounded keychain store) or from its key
/// file, nothing when neither holds one. With `KeyFile::move` a key held only in its file is
/// written to `store`, read back and its file retired; when both hold the same key only the
/// file is retired. A store that is `unavailable` while the file holds a key is not an error:
/// the file's key comes back with kind `file`. Fails with the file store's error before asking
/// `store`, with `damaged` when the file is retired but `store` has no item or when the two
/// places hold different keys (neither is then changed), or with the store's error.
Result<std::optional<FoundKey>> find(file::FileStore const& files, KeyStore const& store,
                                     Account account, KeyFile key_file);

/// A new random key in `store`, its file retired; or the key `store` already holds, the file
/// then left untouched. Fails with `random`, the store's error, `damaged` when the store
/// refuses the key as existing and then has none, or `settle`'s error.
Result<Material> create(file::FileStore const& files, KeyStore const& store, Account account);

/// Reads the account's key back from `store` and, when it is `material`, retires the account's
/// key file (creating it when missing) and answers the key with `moved` true. Another key or
/// none read back is `damaged` and leaves the file as it was.
Result<FoundKey> settle(file::FileStore const& files, KeyStore const& store, Account account,
                        Material material);

}  // namespace norvo_keystore::moving
