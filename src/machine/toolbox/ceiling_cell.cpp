#include "machine/toolbox/ceiling_cell.hpp"

namespace norvo_machine::tools {

CeilingCell::CeilingCell(norvo_tools::gate::Ceiling first)
    : value_(std::make_shared<norvo_tools::gate::Ceiling const>(std::move(first))) {}

CeilingPtr CeilingCell::current() const {
    std::shared_lock guard(lock_);
    return value_;
}

bool CeilingCell::replace(norvo_tools::gate::Ceiling next) {
    auto fresh = std::make_shared<norvo_tools::gate::Ceiling const>(std::move(next));
    {
        std::unique_lock guard(lock_);
        if (*value_ == *fresh) {
            return false;
        }
        value_ = std::move(fresh);
        ++version_;
    }
    wake_all();
    return true;
}

void CeilingCell::mark_changed() {
    {
        std::unique_lock guard(lock_);
        ++version_;
    }
    wake_all();
}

std::uint64_t CeilingCell::version() const {
    std::shared_lock guard(lock_);
    return version_;
}

void CeilingCell::subscribe(std::function<void()> wake) {
    std::lock_guard guard(subscribers_lock_);
    subscribers_.push_back(std::move(wake));
}

void CeilingCell::wake_all() {
    std::vector<std::function<void()>> copy;
    {
        std::lock_guard guard(subscribers_lock_);
        copy = subscribers_;
    }
    for (auto const& wake : copy) {
        wake();
    }
}

}  // namespace norvo_machine::tools
