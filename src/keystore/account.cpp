/*
 * Turns an account into fixed text through two separate switches, so a new enumerator needs a case
 * in both.
 */
#include "keystore/account.hpp"

#include "base/assert.hpp"

namespace norvo_keystore {

std::string_view account_name(Account account) {
    switch (account) {
        case Account::identity:
            return "identity";
        case Account::box:
            return "box";
        case Account::connector:
            return "connector";
        case Account::capabilities:
            return "capabilities";
    }
    // Reached only by a value outside the enumerators, such as a cast integer, since each case
    // returns.
    NORVO_ASSERT(false);
}

// Renaming one orphans stored keys: FileStore::get would meet ENOENT and answer with an empty
// Lookup.
std::string_view key_file_name(Account account) {
    switch (account) {
        case Account::identity:
            return "identity.key";
        case Account::box:
            return "box.key";
        case Account::connector:
            return "connector.key";
        case Account::capabilities:
            return "capabilities.key";
    }
    NORVO_ASSERT(false);
}

}  // namespace norvo_keystore
