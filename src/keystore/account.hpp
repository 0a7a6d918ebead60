#pragma once

#include <array>
#include <string_view>

namespace norvo_keystore {

/// Which of the machine's secret keys.
enum class Account { identity, box, connector, capabilities };

/// Every account, in order.
inline constexpr std::array<Account, 4> all_accounts{Account::identity, Account::box,
                                                     Account::connector, Account::capabilities};

/// The account's name, used as the keychain account and in messages: "identity", "box", ...
std::string_view account_name(Account account);

/// The name of the account's key file in a file store's folder: "identity.key", ...
std::string_view key_file_name(Account account);

}  // namespace norvo_keystore
