#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "link/cancel_token.hpp"
#include "link/frame.hpp"
#include "link/link_error.hpp"
#include "link/send_half.hpp"
#include "link/wake.hpp"
#include "wire/envelope.hpp"

namespace norvo_link {

/// The writer's turn at the carrier, which a producer running on the writer's own thread may
/// take while the writer waits with nothing to write: the producer then writes one message
/// itself, in the place the writer would have given it, and the writer waits for that write
/// to end before it writes again. Used only on the writer's thread, so it has no lock.
class WriteTurn {
public:
    /// A write taken by a producer that failed: what the writer reports as its own failure.
    struct Failed {
        norvo_wire::Envelope unsent;
        std::optional<CarrierError> error{};  // none when the write was abandoned
        std::exception_ptr thrown{};
    };

    /// Called by the writer before it runs: where it runs, its wake-up and the session that
    /// ends it. A writer whose executor is not a one-thread context never offers its turn.
    void attach(boost::asio::any_io_executor executor, WakePtr writer, CancelToken session);

    /// The writer waits with every queue empty: its carrier may be taken until `withdraw`.
    void offer(SendHalf* send) { send_ = send; }

    /// The writer is awake again.
    void withdraw() { send_ = nullptr; }

    /// Whether the caller may write now: it runs on the writer's thread, the writer waits with
    /// its turn offered, no other write is under way and the session goes on. The caller still
    /// checks that every queue is empty.
    bool open() const;

    /// Writes `message`, the text of `envelope`, in the writer's place; completes once the
    /// carrier took it (true) or failed (false). Only after `open`, in the same turn. The write
    /// is abandoned only by `abandon`; a failure is kept, with `envelope`, for the writer.
    boost::asio::awaitable<bool> write(Frame message, norvo_wire::Envelope& envelope);

    /// Whether a producer's write is under way.
    bool writing() const { return writing_; }

    /// The writer waits for the producer's write to end: its wake is fired when it does.
    void wake_at_end() { wake_at_end_ = true; }

    /// The session ended under the producer's write: cancels it.
    void abandon();

    /// The failed write, once.
    std::optional<Failed> take_failed() { return std::exchange(failed_, std::nullopt); }

private:
    std::optional<boost::asio::io_context::executor_type> home_{};
    WakePtr writer_{};
    CancelToken session_{};
    SendHalf* send_ = nullptr;
    bool writing_ = false;
    bool wake_at_end_ = false;
    bool abandoned_ = false;
    boost::asio::cancellation_signal stop_{};
    std::optional<Failed> failed_{};
};

}  // namespace norvo_link
