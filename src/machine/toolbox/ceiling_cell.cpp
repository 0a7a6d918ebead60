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

void CeilingCell::subscribe(std::weak_ptr<void const> owner, std::function<void()> wake) {
    std::lock_guard guard(subscribers_lock_);
    subscribers_.push_back({std::move(owner), std::move(wake)});
}

void CeilingCell::wake_all() {
    std::vector<std::function<void()>> live;
    {
        std::lock_guard guard(subscribers_lock_);
        std::erase_if(subscribers_, [](Subscriber const& s) { return s.owner.expired(); });
        live.reserve(subscribers_.size());
        for (auto const& s : subscribers_) {
            live.push_back(s.wake);
        }
    }
    for (auto const& wake : live) {
        wake();
    }
}

}  // namespace norvo_machine::tools
