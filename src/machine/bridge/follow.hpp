#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "machine/bridge/bridge.hpp"
#include "machine/bridge/egress.hpp"
#include "machine/bridge/run.hpp"
#include "machine/tasks/line_channel.hpp"
#include "machine/tasks/tasks.hpp"

namespace norvo_machine::bridge::follow {

/// What the launch hands the follower of one run.
struct Follow {
    std::string run_folder_name;
    std::chrono::steady_clock::time_point started;
    Bridge bridge;
    tasks::Tasks tasks;
    RunPtr entry;
    std::uint64_t task = 0;
    Sink sink{};
    EgressPtr egress{};
    std::uint8_t dialect = 0;
    norvo_tools::agent::Tier tier = norvo_tools::agent::Tier::text_only;
    std::function<bool()> paused{};
    std::function<std::chrono::steady_clock::time_point()> now{};

    /// Reads the run's output lines to their end, then decides how the run ended, cleans up
    /// and publishes its end.
    static boost::asio::awaitable<void> run(Follow f, tasks::LineReceiver lines);
};

/// The follower's answer of an ended run from its working state; pure. `code` and `signal` are
/// the recorded exit, `stderr_tail` the kept standard error.
struct Working {
    std::vector<std::string> texts{};
    std::string last_text{};
    std::optional<std::string> answer{};
    std::optional<std::string> error{};
    bool tool_refused = false;
    bool saw_signed_out = false;
};

RunEnd decide(Working w, std::optional<std::int32_t> code, bool by_signal, bool paused,
              std::string_view stderr_tail);

}  // namespace norvo_machine::bridge::follow
