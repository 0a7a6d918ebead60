#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fault_plan.hpp"
#include "keystore/keychain_client.hpp"

namespace norvo_keystore::testing {

/// An in-memory keychain that can hang, fail, hold any item and count its calls as steps of a
/// fault plan.
class FakeKeychain final : public keychain::Client {
public:
    FakeKeychain() = default;
    ~FakeKeychain() override;

    /// Puts an item in place, as another program might have.
    void put(std::string_view account, std::span<std::byte const> data);
    /// The item's data, when there is an item.
    std::optional<std::vector<std::byte>> item(std::string_view account) const;

    /// Makes every call fail with `text` (nothing: calls work again).
    void fail_with(std::optional<std::string> text);
    /// Makes calls block until `release`.
    void hang();
    /// Makes only calls of one step ("keychain read", "keychain add", "keychain erase") block
    /// until `release`.
    void hang_on(std::string step);
    void release();
    /// Waits until no call is inside the keychain.
    void wait_idle();
    /// Waits until the account has an item (a late call landed).
    void wait_for_item(std::string_view account);
    /// Waits until at least `n` calls are inside the keychain.
    void wait_in_flight(int n);
    /// How many calls are inside the keychain now.
    int in_flight() const;
    /// Fails the calls the plan picks, with the text "injected keychain fault".
    void use_plan(FaultPlan* plan);

    /// The thread name and id seen by the last call.
    std::string last_thread_name() const;
    std::thread::id last_thread_id() const;

    std::expected<keychain::ItemData, keychain::KeychainError> read(
        std::string_view service, std::string_view account) const override;
    std::expected<void, keychain::KeychainError> add(
        std::string_view service, std::string_view account,
        std::span<std::byte const> data) const override;
    std::expected<void, keychain::KeychainError> erase(std::string_view service,
                                                       std::string_view account) const override;

private:
    using ItemData = keychain::ItemData;
    using Key = std::pair<std::string, std::string>;

    // Runs one call: waits out a hang, records the thread, gives the failure that is due or
    // else runs `body` under the lock.
    template <class T, class Body>
    std::expected<T, keychain::KeychainError> call(std::string_view step, Body body) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::map<Key, std::vector<std::byte>> items_;
    std::optional<std::string> failure_;
    bool hanging_ = false;
    std::optional<std::string> hang_step_;
    mutable int in_flight_ = 0;
    FaultPlan* plan_ = nullptr;
    mutable std::string last_thread_name_;
    mutable std::thread::id last_thread_id_;
};

}  // namespace norvo_keystore::testing
