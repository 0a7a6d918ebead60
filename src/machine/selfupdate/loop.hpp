#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "link/cancel_token.hpp"
#include "machine/config/policy.hpp"
#include "machine/control/now_door.hpp"
#include "machine/selfupdate/accept.hpp"
#include "machine/selfupdate/clock.hpp"
#include "machine/selfupdate/install.hpp"
#include "machine/service/link_state_channel.hpp"

/// The self-update loop of `norvo run`: a check 600 s after the start, then hourly with a
/// jitter, or at once on request through the check-now gate.
namespace norvo_machine::selfupdate {

inline constexpr std::chrono::seconds first_check{600};
inline constexpr std::chrono::seconds check_interval{3600};
inline constexpr std::chrono::seconds document_timeout{30};
inline constexpr std::size_t document_limit = 262144;

/// What the loop uses of the world; `program_deps` fills it for this program.
struct LoopDeps {
    std::string manifest{};
    std::string platform = "linux";
    std::string architecture{};
    AcceptContext accept{};
    InstallDeps install{};
    std::shared_ptr<LoopClock> clock = std::make_shared<SteadyLoopClock>();
    std::function<bool()> restarted_by_service{};
    std::function<std::expected<std::filesystem::path, std::string>()> program{};
    /// 8 bytes of the system's random source; nothing when it fails.
    std::function<std::optional<std::uint64_t>()> random{};
    /// The update mode and restart policy of machine.json; the defaults when it does not load.
    std::function<std::pair<config::UpdateMode, config::RestartPolicy>(
        std::filesystem::path const&)>
        policy{};

    static LoopDeps program_deps();
};

/// Where the loop reports to and takes requests from.
struct LoopPorts {
    std::function<boost::asio::awaitable<void>(boost::json::value)> publish{};
    std::optional<control::now::Door::Requests> requests{};
};

/// Whether a service manager started this process (launchd's job label or systemd's id).
bool restarted_by_service();

/// The published release when it is newer than this program, else nothing.
boost::asio::awaitable<std::expected<std::optional<Accepted>, std::string>> check(
    std::filesystem::path config, LoopDeps deps);

struct RoundOutcome {
    boost::json::value status;
    bool installed = false;
};

/// One round: "off" without any check, else a check and, when allowed, an installation.
boost::asio::awaitable<RoundOutcome> round(std::filesystem::path config, LoopDeps deps);

/// The loop; true when it installed a program (it has then cancelled `stop`).
boost::asio::awaitable<bool> run(std::filesystem::path config, LoopPorts ports,
                                 service::LinkStateReceiver link, norvo_link::CancelToken stop,
                                 bool on_trial, LoopDeps deps);

}  // namespace norvo_machine::selfupdate
