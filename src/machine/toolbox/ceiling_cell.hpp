#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "tools/gate.hpp"

namespace norvo_machine::tools {

using CeilingPtr = std::shared_ptr<norvo_tools::gate::Ceiling const>;

/// The ceiling in force and the re-announcement signal: one current value, a version that
/// advances on every change (a new value, or a mark without one) and the subscribers woken then.
class CeilingCell {
public:
    explicit CeilingCell(norvo_tools::gate::Ceiling first);

    /// A snapshot; it stays valid and unchanged after a replacement.
    CeilingPtr current() const;

    /// Publishes `next` unless it equals the value in force; true when it was published.
    bool replace(norvo_tools::gate::Ceiling next);

    /// Advances the version and wakes the subscribers without changing the value.
    void mark_changed();

    std::uint64_t version() const;

    /// Calls `wake` after every later change, on the thread that made it, while `owner` lives;
    /// the entry is dropped at the first change after it expired.
    void subscribe(std::weak_ptr<void const> owner, std::function<void()> wake);

private:
    void wake_all();

    mutable std::shared_mutex lock_;
    CeilingPtr value_;
    std::uint64_t version_ = 0;
    std::mutex subscribers_lock_;

    struct Subscriber {
        std::weak_ptr<void const> owner;
        std::function<void()> wake;
    };

    std::vector<Subscriber> subscribers_;
};

}  // namespace norvo_machine::tools
