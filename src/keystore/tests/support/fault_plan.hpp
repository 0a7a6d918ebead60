#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo_keystore::testing {

/// Counts the steps of a scenario, across file system calls and keychain calls, and fails the
/// n-th one (counting from 0). A plan without n fails nothing and only counts.
class FaultPlan {
public:
    explicit FaultPlan(std::optional<int> fail_at = std::nullopt) : fail_at_(fail_at) {}

    /// Records the step; true when this is the one to fail.
    bool fail(std::string_view step) {
        std::lock_guard lock(mutex_);
        steps_.emplace_back(step);
        if (fail_at_ && static_cast<int>(steps_.size()) - 1 == *fail_at_) {
            failed_ = std::string(step);
            return true;
        }
        return false;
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

private:
    mutable std::mutex mutex_;
    std::optional<int> fail_at_;
    std::optional<std::string> failed_;
    std::vector<std::string> steps_;
};

}  // namespace norvo_keystore::testing
