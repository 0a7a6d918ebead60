/*
 * Passes a scan's file reads to the store thread through one mutex-guarded queue, where connection
 * jobs keep their place among the reads. The scan's side fills it with put and ask and finishes
 * with end, the write drains it with next, and close releases whatever is left.
 */
#include "machine/usage/write_feed.hpp"

#include <vector>

namespace norvo_machine::usage {

void WriteFeed::put(ledger::FileLines&& read) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || reads_ < room_; });
    if (closed_) {
        return;
    }
    items_.emplace_back(std::move(read));
    ++reads_;
    lock.unlock();
    changed_.notify_all();
}

void WriteFeed::ask(norvo_store::detail::JobPtr job) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;  // the job answers `stopped` as it goes, after the lock
        }
        items_.emplace_back(std::move(job));
    }
    changed_.notify_all();
}

void WriteFeed::end(ledger::Copy copy, bool abandoned) {
    {
        std::lock_guard lock(mutex_);
        end_ = ledger::Fed{.read = nullptr, .copy = copy, .abandoned = abandoned};
    }
    changed_.notify_all();
}

ledger::Fed WriteFeed::next(norvo_store::Connection& conn) {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !items_.empty() || end_ || closed_; });
        // The end shows only once the queue is empty, so reads queued before it, even before an
        // abandoned one, are still given out.
        if (items_.empty()) {
            return end_.value_or(ledger::Fed{.abandoned = true});
        }
        Item item = std::move(items_.front());
        items_.pop_front();
        if (auto* job = std::get_if<norvo_store::detail::JobPtr>(&item)) {
            // The job runs unlocked, so readers can go on queueing meanwhile.
            lock.unlock();
            (*job)->run(conn);
            job->reset();
            lock.lock();
            continue;
        }
        // A deque's push_back leaves its elements in place, so pointers returned earlier stay
        // valid.
        given_.push_back(std::move(std::get<ledger::FileLines>(item)));
        events_ += given_.back().events.size();
        --reads_;
        lock.unlock();
        changed_.notify_all();
        return ledger::Fed{.read = &given_.back()};
    }
}

std::size_t WriteFeed::close() {
    // Declared before the lock, so both are destroyed after it is released.
    std::deque<Item> dropped;
    std::deque<ledger::FileLines> freed;
    std::size_t events = 0;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(items_);
        freed.swap(given_);
        reads_ = 0;
        events = events_;
    }
    changed_.notify_all();
    // The dropped work answers `stopped` here, outside the lock.
    return events;
}

}  // namespace norvo_machine::usage
