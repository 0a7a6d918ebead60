#include "machine/service/runtime.hpp"

#include <algorithm>
#include <exception>
#include <thread>

namespace norvo_machine::service {

Runtime::Runtime(unsigned threads) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) {
        homes_.push_back(std::make_unique<Home>());
    }
}

Runtime::~Runtime() {
    stop();
    for (auto& h : homes_) {
        h->work.reset();
    }
    for (auto& h : homes_) {
        h->io.shutdown();
    }
    for (auto& h : homes_) {
        h->io.destroy();
    }
}

boost::asio::any_io_executor Runtime::next() {
    if (homes_.size() == 1) {
        return homes_.front()->io.get_executor();
    }
    auto const n = turn_.fetch_add(1, std::memory_order_relaxed);
    return homes_[1 + n % (homes_.size() - 1)]->io.get_executor();
}

void Runtime::run() {
    // The other homes' threads are started by a thread of their own, so that the first home,
    // where the link starts, runs at once instead of after every thread's creation.
    std::vector<std::thread> threads;
    std::exception_ptr failed;
    std::thread starter;
    if (homes_.size() > 1) {
        starter = std::thread([this, &threads, &failed] {
            try {
                for (std::size_t i = 1; i < homes_.size(); ++i) {
                    threads.emplace_back([&io = homes_[i]->io] { io.run(); });
                }
            } catch (...) {
                failed = std::current_exception();
                stop();
            }
        });
    }
    homes_.front()->io.run();
    stop();
    if (starter.joinable()) {
        starter.join();
    }
    for (auto& t : threads) {
        t.join();
    }
    if (failed) {
        std::rethrow_exception(failed);
    }
}

void Runtime::stop() {
    for (auto& h : homes_) {
        h->io.stop();
    }
}

}  // namespace norvo_machine::service
