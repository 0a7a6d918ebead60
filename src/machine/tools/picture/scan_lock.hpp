#pragma once

#include <expected>
#include <mutex>
#include <utility>

/// The lock that keeps local process snapshots from overlapping. A holder that leaves by an
/// exception breaks it, and a broken lock refuses every later holder.
namespace norvo_machine::picture {

class ScanLock {
public:
    enum class Refusal { busy, broken };

    class Hold {
    public:
        explicit Hold(ScanLock& lock) : lock_(&lock), exceptions_(std::uncaught_exceptions()) {}

        Hold(Hold&& o) noexcept
            : lock_(std::exchange(o.lock_, nullptr)), exceptions_(o.exceptions_) {}

        Hold(Hold const&) = delete;
        Hold& operator=(Hold const&) = delete;
        Hold& operator=(Hold&&) = delete;

        ~Hold() {
            if (lock_ != nullptr) {
                lock_->release(std::uncaught_exceptions() > exceptions_);
            }
        }

    private:
        ScanLock* lock_;
        int exceptions_;
    };

    std::expected<Hold, Refusal> try_hold() {
        std::lock_guard guard(mutex_);
        if (broken_) {
            return std::unexpected(Refusal::broken);
        }
        if (held_) {
            return std::unexpected(Refusal::busy);
        }
        held_ = true;
        return Hold(*this);
    }

    /// The one lock of this process.
    static ScanLock& global() {
        static ScanLock lock;
        return lock;
    }

private:
    void release(bool failed) {
        std::lock_guard guard(mutex_);
        held_ = false;
        broken_ = broken_ || failed;
    }

    std::mutex mutex_;
    bool held_ = false;
    bool broken_ = false;
};

}  // namespace norvo_machine::picture
