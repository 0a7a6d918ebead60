/*
 * Keeps keychain items in a map and lets a test make calls fail, hang or follow a fault plan.
 * read, add and erase hand their work to one template, call, which counts the call, waits while it
 * is held, then fails it or runs the work. One mutex guards the state and one condition variable
 * announces changes, so a test can wait for calls that run on other threads.
 */
#include "fake_keychain.hpp"

#include "keystore/keychain_store.hpp"
#include "platform/sys_thread.hpp"

namespace norvo_keystore::testing {

namespace {

// put, item and wait_for_item use the service name of the store under test, so the store finds a
// planted item just when it asks under that name as well.
std::string const the_service(keychain::service);

}  // namespace

FakeKeychain::~FakeKeychain() = default;

void FakeKeychain::put(std::string_view account, std::span<std::byte const> data) {
    std::lock_guard lock(mutex_);
    // Overwrites a present item, where add refuses one, and takes data of any length, so a test
    // can plant a damaged key.
    items_[{the_service, std::string(account)}] = std::vector<std::byte>(data.begin(), data.end());
}

std::optional<std::vector<std::byte>> FakeKeychain::item(std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find({the_service, std::string(account)});
    if (it == items_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void FakeKeychain::fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
}

void FakeKeychain::hang() {
    std::lock_guard lock(mutex_);
    hanging_ = true;
}

void FakeKeychain::hang_on(std::string step) {
    std::lock_guard lock(mutex_);
    hang_step_ = std::move(step);
}

void FakeKeychain::release() {
    std::lock_guard lock(mutex_);
    hanging_ = false;
    hang_step_.reset();
    changed_.notify_all();
}

void FakeKeychain::wait_idle() {
    std::unique_lock lock(mutex_);
    // A held call counts as in flight, so this waits until release lets it finish.
    changed_.wait(lock, [&] { return in_flight_ == 0; });
}

void FakeKeychain::wait_for_item(std::string_view account) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return items_.contains({the_service, std::string(account)}); });
}

void FakeKeychain::wait_in_flight(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return in_flight_ >= n; });
}

int FakeKeychain::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
}

void FakeKeychain::use_plan(FaultPlan* plan) {
    std::lock_guard lock(mutex_);
    plan_ = plan;
}

std::string FakeKeychain::last_thread_name() const {
    std::lock_guard lock(mutex_);
    return last_thread_name_;
}

std::thread::id FakeKeychain::last_thread_id() const {
    std::lock_guard lock(mutex_);
    return last_thread_id_;
}

// The lock is held except while waiting, so a body has the map to itself. A body must not call
// locking methods such as put, which would take the mutex again.
template <class T, class Body>
std::expected<T, keychain::KeychainError> FakeKeychain::call(std::string_view step,
                                                             Body body) const {
    std::unique_lock lock(mutex_);
    ++in_flight_;
    // Announces the raised count before the call may block, which lets wait_in_flight see a held
    // call.
    changed_.notify_all();
    // After hang_on("keychain add") a read passes and an add waits. With no step set, the empty
    // optional differs from any name.
    changed_.wait(lock, [&] { return !hanging_ && hang_step_ != step; });
    last_thread_name_ = norvo_platform::sys::thread_name().value_or("?");
    last_thread_id_ = std::this_thread::get_id();
    std::expected<T, keychain::KeychainError> out =
        std::unexpected(keychain::KeychainError{.text = "unset"});
    // A set failure comes first and leaves the plan unasked, so no step is recorded. With either
    // fault the body does not run and the map stays as it was.
    if (failure_) {
        out = std::unexpected(keychain::KeychainError{.text = *failure_});
    } else if (plan_ && plan_->fail(step)) {
        out = std::unexpected(keychain::KeychainError{.text = "injected keychain fault"});
    } else {
        out = body();
    }
    --in_flight_;
    changed_.notify_all();
    return out;
}

std::expected<keychain::ItemData, keychain::KeychainError> FakeKeychain::read(
    std::string_view service, std::string_view account) const {
    return call<ItemData>(
        "keychain read", [&]() -> std::expected<ItemData, keychain::KeychainError> {
            auto it = items_.find({std::string(service), std::string(account)});
            if (it == items_.end()) {
                // The flag separates an absent item from a failing keychain.
                return std::unexpected(
                    keychain::KeychainError{.no_such_item = true, .text = "no such item"});
            }
            return ItemData(it->second);
        });
}

std::expected<void, keychain::KeychainError> FakeKeychain::add(
    std::string_view service, std::string_view account, std::span<std::byte const> data) const {
    return call<void>("keychain add", [&]() -> std::expected<void, keychain::KeychainError> {
        // try_emplace leaves a present item as it is and says so through inserted.
        auto [it, inserted] = items_.try_emplace({std::string(service), std::string(account)},
                                                 std::vector<std::byte>(data.begin(), data.end()));
        if (!inserted) {
            return std::unexpected(keychain::KeychainError{.text = "the item already exists"});
        }
        return {};
    });
}

std::expected<void, keychain::KeychainError> FakeKeychain::erase(std::string_view service,
                                                                 std::string_view account) const {
    return call<void>("keychain erase", [&]() -> std::expected<void, keychain::KeychainError> {
        if (items_.erase({std::string(service), std::string(account)}) == 0) {
            return std::unexpected(
                keychain::KeychainError{.no_such_item = true, .text = "no such item"});
        }
        return {};
    });
}

}  // namespace norvo_keystore::testing
