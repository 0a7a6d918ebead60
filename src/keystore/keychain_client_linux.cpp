#include "keystore/keychain_client.hpp"

namespace norvo_keystore::keychain {

namespace {

constexpr std::string_view no_keychain = "this system has no keychain; the keys are kept in files";

// Linux has no per-user keychain that the machine program relies on: the keys live in files,
// and this stand-in keeps every keychain path reporting itself unavailable.
class NoKeychain final : public Client {
public:
    std::expected<ItemData, KeychainError> read(std::string_view, std::string_view) const override {
        return std::unexpected(KeychainError{.text = std::string(no_keychain)});
    }

    std::expected<void, KeychainError> add(std::string_view, std::string_view,
                                           std::span<std::byte const>) const override {
        return std::unexpected(KeychainError{.text = std::string(no_keychain)});
    }

    std::expected<void, KeychainError> erase(std::string_view, std::string_view) const override {
        return std::unexpected(KeychainError{.text = std::string(no_keychain)});
    }
};

}  // namespace

ClientPtr default_client() { return std::make_shared<NoKeychain const>(); }

}  // namespace norvo_keystore::keychain
