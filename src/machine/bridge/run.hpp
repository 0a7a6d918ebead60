#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/guarded.hpp"

namespace norvo_machine::bridge {

/// How a run ended.
enum class RunOutcome { done, failed, stopped, paused };

/// "done", "failed", "stopped" or "paused".
std::string_view outcome_name(RunOutcome outcome);

/// The end of one run, published once.
struct RunEnd {
    std::optional<std::string> text{};
    std::optional<std::string> session{};
    std::optional<std::string> error{};
    /// The agent tried to use a tool on a `text_only` run and was stopped.
    bool tool_refused = false;
    /// The run failed and the agent's output showed a failed sign-in.
    bool signed_out = false;
    RunOutcome outcome = RunOutcome::failed;

    bool operator==(RunEnd const&) const = default;
};

/// A single-value channel: empty until `publish`, which wakes every waiter; later publications
/// change nothing.
class EndWatch {
public:
    explicit EndWatch(boost::asio::any_io_executor executor);

    void publish(RunEnd end);

    std::optional<RunEnd> value() const;

    /// The end once published, or nothing when `limit` passes first or the wait is cancelled.
    boost::asio::awaitable<std::optional<RunEnd>> wait(std::chrono::steady_clock::duration limit);

private:
    mutable std::mutex mutex_;
    std::optional<RunEnd> value_;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> closed_;
};

/// One running prompt, shared by the registry, the caller and the follower.
struct Run {
    Run(std::string agent_id, boost::asio::any_io_executor executor)
        : agent(std::move(agent_id)), ended(std::make_shared<EndWatch>(executor)) {}

    std::string agent;
    std::shared_ptr<EndWatch> ended;
    /// The agent's session id as its output last reported it.
    norvo_base::Guarded<std::optional<std::string>> session{};
};

using RunPtr = std::shared_ptr<Run>;

}  // namespace norvo_machine::bridge
