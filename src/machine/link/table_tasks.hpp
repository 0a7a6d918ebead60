#pragma once

#include <utility>

#include "machine/link/link_services.hpp"
#include "machine/tasks/tasks.hpp"

namespace norvo_machine::link {

/// The service's task table as the feed reads it.
class TableTasks final : public LinkTasks {
public:
    explicit TableTasks(tasks::Tasks table) : table_(std::move(table)) {}

    std::vector<norvo_wire::TaskInfo> running() const override { return table_.running(); }

    std::vector<std::pair<std::uint64_t, std::uint32_t>> take_started() const override {
        return table_.take_started();
    }

    void return_started(
        std::vector<std::pair<std::uint64_t, std::uint32_t>> const& items) const override {
        table_.return_started(items);
    }

    std::vector<Ended> take_endings() const override;
    void return_endings(std::vector<Ended> const& items) const override;

    boost::asio::awaitable<void> ended() const override { return table_.ended(); }

    tasks::Tasks const& table() const { return table_; }

private:
    tasks::Tasks table_;
};

}  // namespace norvo_machine::link
