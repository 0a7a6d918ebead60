#pragma once

#include <cerrno>
#include <optional>
#include <vector>

#include "machine/config/faults.hpp"

namespace norvo_machine::config::testing {

/// Fails the n-th disk step (counting from 0) with EIO and lets every other step run, recording
/// the steps it saw.
class FaultPlan final : public Faults {
public:
    explicit FaultPlan(std::optional<int> fail_at) : fail_at_(fail_at) {}

    int inject(Step step) override {
        int index = static_cast<int>(seen_.size());
        seen_.push_back(step);
        if (fail_at_ && index == *fail_at_) {
            fired_ = step;
            return EIO;
        }
        return 0;
    }

    /// The step that was failed, if the plan reached it.
    std::optional<Step> fired() const { return fired_; }

    std::vector<Step> const& seen() const { return seen_; }

private:
    std::optional<int> fail_at_;
    std::optional<Step> fired_;
    std::vector<Step> seen_;
};

}  // namespace norvo_machine::config::testing
