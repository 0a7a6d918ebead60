/*
 * Gives a store kind its fixed word by a switch over every kind, with an assertion behind it for
 * other values.
 */
#include "keystore/store_kind.hpp"

#include "base/assert.hpp"

namespace norvo_keystore {

std::string_view store_kind_name(StoreKind kind) {
    switch (kind) {
        case StoreKind::file:
            return "file";
        case StoreKind::keychain:
            return "keychain";
        case StoreKind::mock:
            return "mock";
    }
    NORVO_ASSERT(false);
}

}  // namespace norvo_keystore
