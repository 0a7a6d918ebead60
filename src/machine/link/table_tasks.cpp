#include "machine/link/table_tasks.hpp"

namespace norvo_machine::link {

std::vector<LinkTasks::Ended> TableTasks::take_endings() const {
    std::vector<Ended> out;
    for (auto const& e : table_.take_endings()) {
        out.push_back(Ended{.task = e.task, .code = e.code, .signal = e.signal});
    }
    return out;
}

void TableTasks::return_endings(std::vector<Ended> const& items) const {
    std::vector<tasks::Ended> back;
    back.reserve(items.size());
    for (auto const& e : items) {
        back.push_back(tasks::Ended{.task = e.task, .code = e.code, .signal = e.signal});
    }
    table_.return_endings(back);
}

}  // namespace norvo_machine::link
