#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include "machine/usage/ledger.hpp"
#include "store/detail/job.hpp"

namespace norvo_machine::usage {

/// The reads of one ledger write on their way from the scan's readers to the store thread, which
/// writes them as they come (`ledger::record_fed`), so that a file is read while the one before
/// it is written. The scan's other store work (its cursor lookups) goes the same way while the
/// write holds the store thread. At most `room` reads wait to be written: a reader that finds
/// none waits for it, so a scan holds no more than what it held before. Thread-safe.
class WriteFeed {
public:
    explicit WriteFeed(std::size_t room) : room_(room) {}

    WriteFeed(WriteFeed const&) = delete;
    WriteFeed& operator=(WriteFeed const&) = delete;

    /// Queues a read, waiting while `room` reads wait; once the write has ended it is dropped.
    void put(ledger::FileLines&& read);

    /// Queues work for the write's connection, run in its turn among the reads; once the write
    /// has ended it is dropped, which answers `stopped`.
    void ask(norvo_store::detail::JobPtr job);

    /// No more reads: the write ends with `copy`, or writes nothing when `abandoned`.
    void end(ledger::Copy copy, bool abandoned = false);

    /// The write's side (`ledger::Feed`): runs the work queued before the next read and gives
    /// that read, or the end; waits for one. The reads given stay until `close`.
    ledger::Fed next(norvo_store::Connection& conn);

    /// The write is over, or will never run: frees the reads, drops queued work and wakes a
    /// waiting reader; what comes later is dropped. Returns the events the write was given.
    std::size_t close();

private:
    using Item = std::variant<ledger::FileLines, norvo_store::detail::JobPtr>;

    std::size_t const room_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> items_;
    std::size_t reads_ = 0;  // reads in items_
    std::optional<ledger::Fed> end_{};
    bool closed_ = false;
    std::deque<ledger::FileLines> given_;  // reads handed to the write
    std::size_t events_ = 0;
};

}  // namespace norvo_machine::usage
