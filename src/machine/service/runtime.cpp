#include "machine/service/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/awaiting.hpp"
#include "base/blocking_pool.hpp"
#include "base/cpu_pause.hpp"

namespace norvo_machine::service {
namespace {

// How long a home stays awake for a blocking job's answer before it sleeps until one comes:
// about a short job's trip to the pool and back, far less than a sleep and a wake cost together.
constexpr auto awake_for_answer = std::chrono::microseconds{50};

}  // namespace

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
    // A blocking-pool job still running (a TLS configuration being built, a file being read)
    // posts its answer to the home it left, which must not be freed under it. The contexts go
    // once the pools are quiet; a job that hangs keeps them, reachable from here, to the end.
    constexpr auto bound = std::chrono::seconds(5);
    if (norvo_base::BlockingPool::shared().wait_idle(bound) &&
        norvo_base::BlockingPool::lookups().wait_idle(bound)) {
        for (auto& h : homes_) {
            h->io.destroy();
        }
        return;
    }
    static std::mutex kept_mutex;
    static auto* kept = new std::vector<std::unique_ptr<Home>>();
    std::lock_guard lock(kept_mutex);
    std::move(homes_.begin(), homes_.end(), std::back_inserter(*kept));
    homes_.clear();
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
                    threads.emplace_back([&home = *homes_[i]] { home.run(); });
                }
            } catch (...) {
                failed = std::current_exception();
                stop();
            }
        });
    }
    homes_.front()->run();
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

void Runtime::Home::run() {
    norvo_base::Awaiting::Bind bind(awaiting);
    // The count of jobs handed away when the loop last stopped waiting awake for one: it waits
    // awake again only once another job has gone, so that a long job is waited for asleep.
    std::uint64_t slept_at = ~std::uint64_t{0};
    for (;;) {
        if (awaiting.any() && awaiting.started() != slept_at) {
            auto const until = std::chrono::steady_clock::now() + awake_for_answer;
            while (awaiting.any()) {
                if (io.poll() > 0) {
                    continue;
                }
                if (io.stopped()) {
                    return;
                }
                if (std::chrono::steady_clock::now() >= until) {
                    slept_at = awaiting.started();
                    break;
                }
                norvo_base::cpu_pause();
            }
        }
        if (io.run_one() == 0) {
            return;
        }
    }
}

void Runtime::stop() {
    for (auto& h : homes_) {
        h->io.stop();
    }
}

}  // namespace norvo_machine::service
