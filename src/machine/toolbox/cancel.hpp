#pragma once

#include <atomic>
#include <memory>

namespace norvo_machine::tools {

/// A call's cancellation token: copies share one flag. The link session fires it; the bodies
/// that watch it (the file search among them) poll `cancelled()`.
class Cancel {
public:
    Cancel() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    void cancel() const { flag_->store(true, std::memory_order_release); }

    bool cancelled() const { return flag_->load(std::memory_order_acquire); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace norvo_machine::tools
