#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace norvo_base::testing {

/// Counts the steps of a scenario and fails the n-th one (counting from 0), or ends the
/// process right after the n-th one has been carried out, as a crash would. A plan without
/// either fails nothing and only counts. Seams call `fail` before a step and `done` after it.
class FaultPlan {
public:
    struct Options {
        std::optional<int> fail_at{};
        std::optional<int> crash_after{};
    };

    explicit FaultPlan(std::optional<int> fail_at = std::nullopt) : options_{fail_at, {}} {}

    explicit FaultPlan(Options options) : options_(options) {}

    /// Records the step; true when this is the one to fail.
    bool fail(std::string_view step) {
        std::lock_guard lock(mutex_);
        steps_.emplace_back(step);
        if (options_.fail_at && static_cast<int>(steps_.size()) - 1 == *options_.fail_at) {
            failed_ = std::string(step);
            return true;
        }
        return false;
    }

    /// Called once the step recorded last has been carried out: ends the process at once,
    /// without unwinding or flushing anything, when that step is the one to crash after.
    void done() {
        std::lock_guard lock(mutex_);
        if (options_.crash_after && static_cast<int>(steps_.size()) - 1 == *options_.crash_after) {
            ::_exit(86);
        }
    }

    bool fired() const {
        std::lock_guard lock(mutex_);
        return failed_.has_value();
    }

    /// The name of the step that was failed.
    std::string failed_step() const {
        std::lock_guard lock(mutex_);
        return failed_.value_or("");
    }

    std::vector<std::string> steps() const {
        std::lock_guard lock(mutex_);
        return steps_;
    }

    /// The exit status of a process that `done` ended.
    static constexpr int crash_status = 86;

private:
    mutable std::mutex mutex_;
    Options options_;
    std::optional<std::string> failed_;
    std::vector<std::string> steps_;
};

}  // namespace norvo_base::testing
