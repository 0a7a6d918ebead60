#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "tools/stage.hpp"
#include "tools/tool_error.hpp"

/// The meeting point of a `stage_show` call and the desktop app that draws the stage. The door
/// publishes "stage.show", waits for the app's `stage.accept` and then for its `stage.result`,
/// and publishes "stage.cancel" when the call gives up without the app's ending.
namespace norvo_machine::stage {

/// Publishes one control event: its name and its data object.
using EventSink = std::function<void(std::string_view name, boost::json::object data)>;

/// How long the door waits for the app.
struct Bounds {
    std::chrono::milliseconds accept = std::chrono::seconds{3};
    std::chrono::milliseconds result = std::chrono::seconds{50};
};

/// How a shown stage ended.
struct Shown {
    norvo_tools::stage::StageOutcome outcome = norvo_tools::stage::StageOutcome::timeout;
    std::optional<std::string> answer{};

    bool operator==(Shown const&) const = default;
};

/// One per service, shared by the toolbox and the control service. Thread-safe.
class StageDoor {
public:
    explicit StageDoor(Bounds bounds = {});
    ~StageDoor();

    StageDoor(StageDoor const&) = delete;
    StageDoor& operator=(StageDoor const&) = delete;

    /// Attaches the control service's event broadcaster; only the first call counts.
    void attach(EventSink sink);

    /// A control connection subscribed to the `stage` topic came or went.
    void add_viewer();
    void remove_viewer();

    /// Shows a stage and waits for how it ends, cancelled through the calling coroutine's
    /// cancellation slot. Refuses with unknown_tool when no app shows stages (no sink, no
    /// viewer, or no accept within the bound), busy while another stage is up, cancelled when
    /// the call is stopped. An accepted stage without a result ends as `timeout`.
    boost::asio::awaitable<std::expected<Shown, norvo_tools::ToolError>> show(
        std::optional<std::string> text, std::optional<std::string> question,
        std::optional<std::vector<norvo_tools::stage::StageOption>> options,
        boost::json::value caller);

    /// `stage.accept` {id}: {} or bad_args / not_found.
    std::expected<boost::json::value, norvo_tools::ToolError> accept(
        boost::json::value const& args);

    /// `stage.result` {id, outcome, answer}: {} or bad_args / not_found.
    std::expected<boost::json::value, norvo_tools::ToolError> result(
        boost::json::value const& args);

    /// Publishes an event, or drops it with no sink attached.
    void emit(std::string_view name, boost::json::object data);

private:
    struct Pending;
    class Slot;

    Bounds bounds_;
    std::mutex sink_mutex_;
    EventSink sink_;
    std::atomic<bool> attached_{false};
    std::atomic<std::uint64_t> viewers_{0};
    std::atomic<std::uint64_t> next_{0};
    std::mutex pending_mutex_;
    std::shared_ptr<Pending> pending_;
};

}  // namespace norvo_machine::stage
