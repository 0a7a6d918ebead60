#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "local-api/answer/stage.hpp"

/// The messages other threads hand to the stage through the event loop.
namespace norvo_app_host::stage_msg {

/// How a stage ends; `answer` is the chosen option's id, set only for `answered`.
struct StageEnd {
    enum class Kind : std::uint8_t { closed, timeout, paused, answered };
    Kind kind = Kind::closed;
    std::string answer;

    static StageEnd closed() { return {}; }

    static StageEnd answered(std::string option) { return {Kind::answered, std::move(option)}; }

    /// The word reported to the machine program.
    std::string_view word() const;

    bool operator==(StageEnd const&) const = default;
};

struct Rehearse {};

/// A call posted by the page of one stage window.
struct WindowCall {
    std::uint64_t id = 0;
    std::string method;
    boost::json::value params;
    std::size_t screen = 0;
};

/// One pushed machine event, as the audit watcher got it.
struct AuditEvent {
    boost::json::value event;
};

struct ShowPrompt {
    norvo_local_api::answer::stage::StageAsk ask;
    norvo_local_api::answer::stage::StageCaller caller;
    std::chrono::seconds hold{0};
    std::uint64_t id = 0;
};

struct CancelPrompt {
    std::uint64_t id = 0;
};

struct Finish {
    StageEnd end;
};

}  // namespace norvo_app_host::stage_msg

namespace norvo_app_host {

using StageMsg = std::variant<stage_msg::Rehearse, stage_msg::WindowCall, stage_msg::AuditEvent,
                              stage_msg::ShowPrompt, stage_msg::CancelPrompt, stage_msg::Finish>;

inline std::string_view stage_msg::StageEnd::word() const {
    switch (kind) {
        case Kind::closed:
            return "closed";
        case Kind::timeout:
            return "timeout";
        case Kind::paused:
            return "paused";
        case Kind::answered:
            return "answered";
    }
    return "closed";
}

}  // namespace norvo_app_host
