#include "keystore/bounded.hpp"

#include <condition_variable>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/assert.hpp"
#include "platform/sys_thread.hpp"

namespace norvo_keystore::bounded {

namespace {

// The channel between a caller and its worker: room for one answer, so the worker never waits
// to hand it over. A caller that gave up marks the slot abandoned and the answer is dropped.
template <class T>
struct Slot {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<Result<T>> answer;
    bool ended = false;
    bool abandoned = false;
};

std::string keychain_name() { return std::string(store_kind_name(StoreKind::keychain)); }

template <class T, class Work>
Result<T> bounded_call(KeyStorePtr const& inner, std::chrono::milliseconds bound,
                       std::string_view op, Work work) {
    auto slot = std::make_shared<Slot<T>>();
    try {
        std::thread worker([inner, slot, name = fmt::format("norvo-keystore-{}", op),
                            work = std::move(work)]() mutable {
            // A name is only a help for debugging; a call still runs without one.
            (void)norvo_platform::sys::set_thread_name(name);
            std::optional<Result<T>> result;
            try {
                result.emplace(work(*inner));
            } catch (...) {
                // Ends without an answer, which the caller reports like a silent keychain.
            }
            // Drops the worker's copy of the key bytes before answering.
            { [[maybe_unused]] auto drop = std::move(work); }
            std::lock_guard lock(slot->mutex);
            slot->ended = true;
            if (!slot->abandoned && result) {
                slot->answer = std::move(result);
            }
            slot->answered.notify_one();
        });
        worker.detach();
    } catch (std::system_error const& e) {
        return std::unexpected(could_not_start(op, e.code().message()));
    }
    auto const deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock lock(slot->mutex);
    slot->answered.wait_until(lock, deadline, [&] { return slot->ended; });
    if (slot->answer) {
        return std::move(*slot->answer);
    }
    slot->abandoned = true;
    return std::unexpected(timed_out(op, bound));
}

}  // namespace

Bounded::Bounded(KeyStorePtr inner, std::chrono::milliseconds bound)
    : inner_(std::move(inner)), bound_(bound) {}

StoreKind Bounded::backend() const { return inner_->backend(); }

Result<Lookup> Bounded::get(Account account) const {
    return bounded_call<Lookup>(inner_, bound_, "get",
                                [account](KeyStore const& store) { return store.get(account); });
}

Result<void> Bounded::set(Account account, Material const& material) const {
    return bounded_call<void>(inner_, bound_, "set",
                              [account, copy = material.duplicate()](KeyStore const& store) {
                                  return store.set(account, copy);
                              });
}

Result<void> Bounded::remove(Account account) const {
    return bounded_call<void>(inner_, bound_, "delete",
                              [account](KeyStore const& store) { return store.remove(account); });
}

StoreError timed_out(std::string_view op, std::chrono::milliseconds bound) {
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
    return StoreError::unavailable(
        keychain_name(), fmt::format("the {} call did not answer within {} s", op, seconds));
}

StoreError could_not_start(std::string_view op, std::string_view why) {
    return StoreError::unavailable(keychain_name(),
                                   fmt::format("could not start the {} call: {}", op, why));
}

}  // namespace norvo_keystore::bounded
