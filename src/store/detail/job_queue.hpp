#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "store/detail/job.hpp"

namespace norvo_store::detail {

/// The store thread's work channel: room for `capacity` jobs, and beyond that a line of
/// senders waiting for room, in the order they came. Senders never block on it; only the store
/// thread waits, for the next job.
///
/// The state is guarded by `mutex_` directly, since the thread waits on a condition variable.
class JobQueue {
public:
    static constexpr std::size_t capacity = 256;

    /// Queues `job`, or puts it in line when the queue is full. Returns it unqueued when the
    /// thread has ended; dropping it then answers `stopped`.
    JobPtr push(JobPtr job);

    /// The next job, waiting for one. Null once every sender is gone and nothing is left, or
    /// once the queue is stopped.
    JobPtr pop();

    /// The last sender is gone: the queued jobs still run, then pop gives null.
    void close();

    /// The thread has ended: refuses jobs from now on and hands back those left, for the caller
    /// to drop outside the lock.
    std::vector<JobPtr> stop();

    /// Jobs in the queue and in line, for tests.
    std::size_t queued_for_test();
    std::size_t waiting_for_test();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<JobPtr> queued_;   // at most `capacity`
    std::deque<JobPtr> waiting_;  // senders waiting for room
    bool closed_ = false;
    bool stopped_ = false;
};

/// A sender's share of the queue: when the last one goes, the queue closes.
class Sender {
public:
    explicit Sender(std::shared_ptr<JobQueue> queue) : queue_(std::move(queue)) {}

    ~Sender() { queue_->close(); }

    Sender(Sender const&) = delete;
    Sender& operator=(Sender const&) = delete;

    JobQueue& queue() const { return *queue_; }

    /// Queues a job; one refused because the thread has ended is dropped here and so answers
    /// `stopped`.
    void submit(JobPtr job) const { JobPtr refused = queue_->push(std::move(job)); }

private:
    std::shared_ptr<JobQueue> queue_;
};

}  // namespace norvo_store::detail
