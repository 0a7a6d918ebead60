#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "store/connection.hpp"
#include "store/store_error.hpp"

namespace norvo_store::detail {

/// One piece of work for the store thread. A job that is destroyed without having run (the
/// thread ended first) answers its caller with `stopped`.
class Job {
public:
    virtual ~Job() = default;
    virtual void run(Connection& conn) = 0;
};

using JobPtr = std::unique_ptr<Job>;

template <class R>
inline constexpr bool is_store_result = false;

template <class T>
inline constexpr bool is_store_result<std::expected<T, StoreError>> = true;

/// What a piece of work returns: std::expected<T, StoreError>.
template <class Work>
using WorkResult = std::invoke_result_t<Work&, Connection&>;

template <class R, class Work, class Reply>
class WorkJob final : public Job {
public:
    WorkJob(Work&& work, Reply&& reply)
        : work_(std::move(work)), reply_(std::in_place, std::move(reply)) {}

    ~WorkJob() override {
        if (reply_) {
            (*reply_)(R(std::unexpect, StoreError::stopped()));
        }
    }

    void run(Connection& conn) override {
        R result = std::invoke(work_, conn);
        auto reply = std::move(*reply_);
        reply_.reset();
        reply(std::move(result));
    }

private:
    Work work_;
    std::optional<Reply> reply_;  // empty once answered
};

template <class R, class Work, class Reply>
JobPtr make_job(Work&& work, Reply&& reply) {
    return std::make_unique<WorkJob<R, std::decay_t<Work>, std::decay_t<Reply>>>(
        std::forward<Work>(work), std::forward<Reply>(reply));
}

}  // namespace norvo_store::detail
