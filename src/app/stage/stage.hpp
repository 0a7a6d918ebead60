#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "app/host/stage_msg.hpp"
#include "app/stage/toolkit.hpp"
#include "local-api/answer/stage.hpp"
#include "local-api/reply.hpp"

/// The full-screen overlay that shows the machine's prompts, one window per display. Runs on the
/// event loop's thread only; other threads post `StageMsg`s.
namespace norvo_app_stage {

using Clock = std::chrono::steady_clock;
using Post = std::function<void(norvo_app_host::StageMsg)>;
using StageEnd = norvo_app_host::stage_msg::StageEnd;

/// The longest a stage stays open, whatever its hold.
inline constexpr std::chrono::seconds max_hold{600};

/// The rows a stage keeps, and how many `stage.get` gives.
inline constexpr std::size_t max_rows = 10'000;
inline constexpr std::size_t rows_shown = 20;

struct Seams {
    Toolkit* toolkit = nullptr;
    /// Hands a message to the event loop; safe from any thread.
    Post post;
    /// Reports a control call to the machine program without waiting.
    std::function<void(std::string_view op, boost::json::value args)> report;
    /// Starts watching the machine's audit events, each posted as an `AuditEvent`; dropping the
    /// handle stops it.
    std::function<std::shared_ptr<void>()> watch_audit;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::ostream* err = nullptr;
};

/// The production seams: reports and the audit watch on `control_socket`.
Seams production_seams(std::string control_socket, Toolkit& toolkit, Post post);

class Stage {
public:
    explicit Stage(Seams seams);
    ~Stage();

    Stage(Stage const&) = delete;
    Stage& operator=(Stage const&) = delete;

    /// Opens a stage; false when no window could open (the stage stays closed).
    bool open(norvo_local_api::answer::stage::StageCaller caller,
              std::optional<norvo_local_api::answer::stage::StageAsk> ask,
              std::optional<std::uint64_t> ask_id, std::chrono::nanoseconds hold);

    void handle(norvo_app_host::StageMsg msg);

    /// Ends the open stage; nothing when none is open.
    void end(StageEnd how);

    /// Tells every window that the state changed.
    void changed();

    /// Lets clicks reach each window whose page is ready, and switches Escape on.
    void apply_pointer();

    void set_machine_label(std::optional<std::string> label) { label_ = std::move(label); }

    bool is_open() const { return open_ != nullptr; }

    /// When the open stage times out: its opening plus its hold, at most `max_hold`.
    std::optional<Clock::time_point> deadline() const;

    /// Ends the open stage with timeout when its deadline has passed at `now`.
    void expire(Clock::time_point now);

private:
    enum class Pointer : std::uint8_t { shown, hidden, released };

    struct Screen {
        std::unique_ptr<Window> window;
        bool ready = false;
    };

    struct Open {
        std::optional<std::uint64_t> ask_id;
        std::vector<Screen> screens;
        std::deque<norvo_local_api::answer::stage::StageRow> rows;
        /// Each held row's id and its place, counted from the first row ever held.
        std::unordered_map<std::string, std::uint64_t> row_at;
        std::uint64_t first_row = 0;
        norvo_local_api::answer::stage::StageView view;
        std::optional<std::uint64_t> front_app;
        Clock::time_point opened_at;
        std::chrono::nanoseconds hold{0};
        Pointer pointer = Pointer::shown;
        std::unique_ptr<HotKeys> keys;
        bool escape_on = false;
        std::shared_ptr<void> audit;
    };

    void on_audit(boost::json::value const& event);
    void on_call(norvo_app_host::stage_msg::WindowCall call);
    /// The answer to a stage window's call, or none when the call ended the stage.
    std::optional<norvo_local_api::Reply> answer(norvo_app_host::stage_msg::WindowCall& call,
                                                 std::size_t screen);
    void set_escape(bool on);
    void say(std::string const& line);

    Seams seams_;
    std::optional<std::string> label_;
    std::unique_ptr<Open> open_;
};

}  // namespace norvo_app_stage
