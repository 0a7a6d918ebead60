#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/awaiting.hpp"

namespace norvo_machine::service {

/// The service's worker threads, one io_context each. A link, a control connection or a
/// background task is given one of them as its home and keeps it to its end, so its reading,
/// decisions and writing never hand a handler to another thread; only the blocking pool takes
/// work away, and its answer comes back to the home it left.
class Runtime {
public:
    /// `threads` homes, at least one; none runs until `run`.
    explicit Runtime(unsigned threads);

    /// Stops the homes, then ends the work left in all of them before any of them goes: a
    /// task of one home may hold objects of another's.
    ~Runtime();

    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    unsigned size() const { return static_cast<unsigned>(homes_.size()); }

    /// The first home's context, whose thread is the one that calls `run`: the link lives there.
    boost::asio::io_context& first() { return homes_.front()->io; }

    /// The homes after the first, in turn (the first one when it is alone).
    boost::asio::any_io_executor next();

    /// Runs the first home on the calling thread and each other one on a thread of its own
    /// until `stop`.
    void run();

    /// Ends `run`: handlers still queued are dropped. Any thread may call it.
    void stop();

private:
    // A context whose shutdown (the handlers and coroutines left in it destroyed) and whose
    // services' end can be called apart.
    class Context : public boost::asio::io_context {
    public:
        Context() : boost::asio::io_context(1) {}

        using boost::asio::io_context::destroy;
        using boost::asio::io_context::shutdown;
    };

    struct Home {
        Home() : work(io.get_executor()) {}

        // Runs the context until it stops.
        void run();

        Context io;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
        norvo_base::Awaiting awaiting;
    };

    std::vector<std::unique_ptr<Home>> homes_;
    std::atomic<unsigned> turn_{0};
};

}  // namespace norvo_machine::service
