#pragma once

#include <boost/json/value.hpp>

#include "app/host/continuity.hpp"
#include "app/host/host.hpp"
#include "app/host/texts.hpp"

namespace norvo_app_host::ipc::app {

/// The Permissions page's answer: one card per row of `permissions.list`, and the banner of
/// `tracker`'s verdict unless it was dismissed. Never fails: an unreachable service gives
/// `reachable` false and the error's text.
boost::json::value app_permissions(System& system, continuity::Tracker const& tracker,
                                   Texts const& t = texts);

/// The banner alone, or null.
boost::json::value banner(continuity::Verdict const& verdict, bool dismissed,
                          Texts const& t = texts);

}  // namespace norvo_app_host::ipc::app
