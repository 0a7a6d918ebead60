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
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "app/host/texts.hpp"
#include "ipc/io_error.hpp"
#include "local-api/ipc_error.hpp"
#include "platform/unique_fd.hpp"

/// The app's client of the machine's control socket: one shared connection for calls, and
/// watchers that relay pushed events.
namespace norvo_app_host::bridge {

/// The six sentences a transport failure is shown as.
namespace sentence {
inline constexpr std::string_view not_running = texts.machine_down;
inline constexpr std::string_view not_allowed =
    "This app is not allowed to reach the machine program.";
inline constexpr std::string_view closed =
    "The machine program closed the connection; it may be restarting.";
inline constexpr std::string_view timed_out =
    "The machine program is running but did not reply in time.";
inline constexpr std::string_view unreadable =
    "The machine program answered in a way this app cannot read.";
inline constexpr std::string_view unreachable = "The machine program could not be reached.";
}  // namespace sentence

/// The request was not carried: one of the six sentences. `timed_out` is set when a receive
/// ran out of time after the request went out, so it must not be sent again.
struct Down {
    std::string text;
    bool after_send_timeout = false;

    bool operator==(Down const&) const = default;
};

/// The service answered `err`, as it came.
struct Machine {
    boost::json::value err;

    bool operator==(Machine const&) const = default;
};

struct CallError {
    std::variant<Down, Machine> v;

    bool operator==(CallError const&) const = default;

    /// `machine_down` with the sentence, or the service's error read as an IpcError
    /// (`bad_answer` when it does not read).
    norvo_local_api::IpcError to_ipc_error() &&;
};

template <class T>
using Result = std::expected<T, CallError>;

/// The sentence for a system I/O failure.
Down down(norvo_ipc::IoError const& e);

/// The invalid-data failure of an answer with neither `ok` nor `err`.
norvo_ipc::IoError invalid();

struct Timeouts {
    std::chrono::milliseconds receive{20'000};
    std::chrono::milliseconds send{5'000};
    /// For `presence.challenge`, which the service answers once the person has answered the
    /// polkit prompt it shows.
    std::chrono::milliseconds presence{90'000};
};

struct Opened {
    norvo_platform::UniqueFd fd;
    boost::json::value hello;
};

/// Connects, sets the time-outs and says hello (id 1) as `client`.
Result<Opened> open(std::string const& path, std::string_view client, Timeouts timeouts = {});

/// Sends one request and reads until its answer; events and other ids are skipped. Each read
/// waits at most `receive`, the socket's receive time-out.
Result<boost::json::value> exchange(int fd, std::chrono::milliseconds receive, std::uint64_t id,
                                    std::string_view op, boost::json::value const& args);

/// The shared client: one lazily opened connection, one call at a time.
class Control {
public:
    explicit Control(std::string path, Timeouts timeouts = {})
        : path_(std::move(path)), timeouts_(timeouts) {}

    /// Sends `op` with `args` and gives the `ok` value. A transport failure before an answer is
    /// retried once on a new connection, except a receive time-out: that request went out, so
    /// the connection is dropped and the time-out returned.
    Result<boost::json::value> call(std::string_view op, boost::json::value const& args);

    std::string const& path() const { return path_; }

private:
    std::string path_;
    Timeouts timeouts_;
    std::mutex mutex_;
    norvo_platform::UniqueFd fd_;
    std::uint64_t last_id_ = 0;
};

using Callback = std::function<void(boost::json::value const&)>;

struct WatchTiming {
    std::chrono::milliseconds receive{1'000};
    std::chrono::milliseconds nap{100};
    int naps = 20;
};

/// Subscribes to `topics` and relays pushed events to `callback` until `stop` is set; reports
/// one "line.lost" per outage and one "line.back" per recovery.
void watch(std::string const& path, std::vector<std::string> const& topics,
           std::atomic<bool> const& stop, Callback const& callback, WatchTiming timing = {});

/// A watch on a thread of its own; dropping it sets the stop flag and lets the thread end.
class Watcher {
public:
    static Watcher start(std::string path, std::vector<std::string> topics,
                         std::shared_ptr<Callback const> callback);

    Watcher(Watcher&&) = default;
    Watcher& operator=(Watcher&&) = default;
    ~Watcher();

private:
    explicit Watcher(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}

    std::shared_ptr<std::atomic<bool>> stop_;
};

}  // namespace norvo_app_host::bridge
