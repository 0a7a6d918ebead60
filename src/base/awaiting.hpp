#pragma once

#include <atomic>
#include <cstdint>

namespace norvo_base {

/// The answers a thread's run loop waits for from other threads (blocking jobs it handed away),
/// so that the loop can stay awake a moment for one that is due rather than sleep and have the
/// answer wake it. A job is counted by `hand_away` on the thread that hands it away, and by
/// `answered` on the thread that ran it once its answer is posted back.
class Awaiting {
public:
    Awaiting() = default;
    Awaiting(Awaiting const&) = delete;
    Awaiting& operator=(Awaiting const&) = delete;

    /// Makes a count this thread's while it lives.
    class Bind {
    public:
        explicit Bind(Awaiting& a) noexcept : before_(here_) { here_ = &a; }

        ~Bind() { here_ = before_; }

        Bind(Bind const&) = delete;
        Bind& operator=(Bind const&) = delete;

    private:
        Awaiting* before_;
    };

    /// Counts a job handed away from this thread now; gives the count to pass to `answered`,
    /// null when the thread runs no loop.
    static Awaiting* hand_away() noexcept {
        if (here_ != nullptr) {
            here_->started_.fetch_add(1, std::memory_order_relaxed);
            here_->out_.fetch_add(1, std::memory_order_relaxed);
        }
        return here_;
    }

    /// The job counted in `a` by `hand_away` has posted its answer back; on any thread.
    static void answered(Awaiting* a) noexcept {
        if (a != nullptr) {
            a->out_.fetch_sub(1, std::memory_order_release);
        }
    }

    /// Whether an answer is still to come.
    bool any() const noexcept { return out_.load(std::memory_order_acquire) > 0; }

    /// The jobs handed away so far, which only grows.
    std::uint64_t started() const noexcept { return started_.load(std::memory_order_relaxed); }

private:
    static inline thread_local Awaiting* here_ = nullptr;
    std::atomic<std::uint64_t> started_{0};
    std::atomic<std::uint32_t> out_{0};
};

}  // namespace norvo_base
