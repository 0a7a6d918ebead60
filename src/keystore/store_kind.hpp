#pragma once

#include <string_view>

namespace norvo_keystore {

/// The kind of a key store. No store of the system answers `mock`; it names the in-memory stores
/// that tests of the key's users make.
enum class StoreKind { file, keychain, mock };

/// "file", "keychain" or "mock": the name used in texts and in the moved-key marker.
std::string_view store_kind_name(StoreKind kind);

}  // namespace norvo_keystore
