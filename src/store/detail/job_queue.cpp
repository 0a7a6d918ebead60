/*
 * Hands jobs from many senders to one consumer in arrival order, using a bounded queue and an
 * overflow line under one mutex. close lets the remaining jobs drain, while stop takes them away
 * at once.
 */
#include "store/detail/job_queue.hpp"

namespace norvo_store::detail {

JobPtr JobQueue::push(JobPtr job) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return job;
        }
        // With 256 jobs queued, the 257th goes to waiting_. pop refills from that line at once, so
        // waiting_ holds jobs only while queued_ is full and newcomers cannot overtake.
        if (queued_.size() < capacity) {
            queued_.push_back(std::move(job));
        } else {
            waiting_.push_back(std::move(job));
        }
    }
    ready_.notify_one();
    return nullptr;
}

JobPtr JobQueue::pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return stopped_ || closed_ || !queued_.empty(); });
    // stopped_ wins over queued jobs; closed_ alone gives null only when the queue is empty.
    if (stopped_ || queued_.empty()) {
        return nullptr;
    }
    JobPtr job = std::move(queued_.front());
    queued_.pop_front();
    // The room just made goes to the sender that has waited longest.
    if (!waiting_.empty()) {
        queued_.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
    }
    return job;
}

void JobQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_one();
}

std::vector<JobPtr> JobQueue::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    std::vector<JobPtr> left;
    // queued_ comes first, so the jobs left keep their arrival order.
    for (auto* line : {&queued_, &waiting_}) {
        for (auto& job : *line) {
            left.push_back(std::move(job));
        }
        line->clear();
    }
    return left;
}

std::size_t JobQueue::queued_for_test() {
    std::lock_guard lock(mutex_);
    return queued_.size();
}

std::size_t JobQueue::waiting_for_test() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

}  // namespace norvo_store::detail
