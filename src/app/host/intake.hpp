#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "app/host/ev.hpp"
#include "local-api/call.hpp"
#include "local-api/reply.hpp"

/// The app's end of the page channel: decoding posted strings, running calls on workers and
/// sending the replies back as scripts.
namespace norvo_app_host::ipc {

namespace page {

struct Rpc {
    std::uint64_t id = 0;
    std::string method;
    boost::json::value params;  // null when the key is absent
};

struct Log {
    std::string text;
};

struct Drag {};

struct WindowResize {
    bool restore = false;
    double dock_width = 440;
};

struct Ignored {};

}  // namespace page

using PageMessage =
    std::variant<page::Rpc, page::Log, page::Drag, page::WindowResize, page::Ignored>;

/// Decodes one posted string; anything malformed is Ignored. A repeated key keeps its last value.
PageMessage parse(std::string_view text);

/// "window.__reply({id},{reply json})".
std::string reply_script(std::uint64_t id, norvo_local_api::Reply const& reply);

/// "window.__event({json})".
std::string event_script(std::string_view json);

/// The text of the busy reply given when no worker can take a call.
inline constexpr std::string_view busy_text = "the app is busy with other calls: try again";

/// Runs one call to its reply; shared by every worker.
using Dispatch = std::function<norvo_local_api::Reply(norvo_local_api::Call)>;

/// Starts a detached thread running `work`; false when it could not start. A seam so that a
/// failed thread start can be shown.
using Spawn = std::function<bool(std::function<void()> work)>;

/// The standard Spawn: std::thread, detached.
bool spawn_detached(std::function<void()> work);

/// Takes a call that must keep its posting order (a dock write), queueing it without blocking;
/// `done` gets its reply later. False leaves the call to a worker.
using Ordered = std::function<bool(norvo_local_api::Call& call,
                                   std::function<void(norvo_local_api::Reply)> done)>;

/// The page-message handler. Runs on the main thread and never waits on a call: each call but
/// `app.quit` runs on a worker of its own, at most `max_workers` at once.
class Intake {
public:
    static constexpr std::size_t max_workers = 32;

    Intake(std::shared_ptr<Proxy> proxy, Dispatch dispatch, std::ostream& log,
           Spawn spawn = spawn_detached, Ordered ordered = {});

    /// Handles one posted string.
    void handle(std::string_view posted);

    /// Workers running now.
    std::size_t running() const { return shared_->running.load(); }

private:
    struct Shared {
        std::shared_ptr<Proxy> proxy;
        Dispatch dispatch;
        std::atomic<std::size_t> running{0};
    };

    void post_reply(std::uint64_t id, norvo_local_api::Reply const& reply);

    std::shared_ptr<Shared> shared_;
    std::ostream& log_;
    Spawn spawn_;
    Ordered ordered_;
};

}  // namespace norvo_app_host::ipc
