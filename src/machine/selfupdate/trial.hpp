#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "link/cancel_token.hpp"
#include "machine/selfupdate/clock.hpp"
#include "machine/service/link_state_channel.hpp"

/// The trial of a newly installed program: counted starts, the put-back, the healthy proof.
namespace norvo_machine::selfupdate {

inline constexpr std::uint32_t start_limit = 2;
inline constexpr std::chrono::seconds healthy_after{300};

struct Start {
    enum class Kind { no_trial, counted, put_back };
    Kind kind = Kind::no_trial;
    std::string failed_version{};  // put_back
};

namespace record {

/// Counts a start of `version` running as `program`; the third start puts "{program}.prev"
/// back, adds the version to the skipped list and ends the trial.
std::expected<Start, std::string> on_start(std::filesystem::path const& config,
                                           std::string const& version,
                                           std::filesystem::path const& program);

}  // namespace record

/// `on_start` for this program, found as the system names the running executable.
std::expected<Start, std::string> starting(std::filesystem::path const& config);

/// "{} did not start healthy; the previous program is back".
std::string put_back_message(std::string const& version);

/// Ends the trial once the link has been up and 300 s more have passed on `clock`; returns
/// without ending it when `stop` is cancelled or the link's sender is gone first.
boost::asio::awaitable<void> prove_healthy(std::filesystem::path config,
                                           service::LinkStateReceiver link,
                                           norvo_link::CancelToken stop,
                                           std::shared_ptr<LoopClock> clock);

}  // namespace norvo_machine::selfupdate
