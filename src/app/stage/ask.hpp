#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/host/stage_msg.hpp"

/// The app's side of the machine's stage prompts: its events become stage messages, and the
/// stage's accept and result go back as control calls.
namespace norvo_app_stage::ask {

/// The stage message one event of the topic "stage" asks for, or none when it is to be dropped.
std::optional<norvo_app_host::StageMsg> read_event(boost::json::value const& event);

/// The watcher handler: posts what `read_event` gives.
std::function<void(boost::json::value const&)> listen(
    std::function<void(norvo_app_host::StageMsg)> post);

/// Sends `op` with `args` on a fresh control connection on a thread of its own and returns at
/// once; a failure is printed to standard error, never retried.
void tell(std::string path, std::string op, boost::json::value args);

}  // namespace norvo_app_stage::ask
