#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvo_keystore::keychain {

/// A failure of the keychain: either there is no such item, or another failure with the
/// platform's text.
struct KeychainError {
    bool no_such_item = false;
    std::string text{};
};

/// The data of a keychain item, of any length, wiped when dropped.
class ItemData {
public:
    ItemData() = default;
    explicit ItemData(std::span<std::byte const> bytes);
    ItemData(ItemData&&) noexcept = default;
    ItemData& operator=(ItemData&&) noexcept;
    ItemData(ItemData const&) = delete;
    ItemData& operator=(ItemData const&) = delete;
    ~ItemData();

    std::span<std::byte const> bytes() const { return bytes_; }

private:
    void wipe() noexcept;

    std::vector<std::byte> bytes_;
};

/// What the keychain store needs of the platform: generic password items of the user's default
/// keychain, addressed by service and account. Implementations are safe to call from several
/// threads at once; each call may block for as long as the platform takes.
class Client {
public:
    virtual ~Client() = default;

    /// The item's data; `no_such_item` when there is none.
    virtual std::expected<ItemData, KeychainError> read(std::string_view service,
                                                        std::string_view account) const = 0;

    /// Adds an item with the given data.
    virtual std::expected<void, KeychainError> add(std::string_view service,
                                                   std::string_view account,
                                                   std::span<std::byte const> data) const = 0;

    /// Deletes the item; `no_such_item` when there is none.
    virtual std::expected<void, KeychainError> erase(std::string_view service,
                                                     std::string_view account) const = 0;
};

using ClientPtr = std::shared_ptr<Client const>;

/// The user's default keychain. Linux has none: the client answers every call with a failure,
/// so that a keychain store on it reports itself unavailable and keys stay in files.
ClientPtr default_client();

}  // namespace norvo_keystore::keychain
