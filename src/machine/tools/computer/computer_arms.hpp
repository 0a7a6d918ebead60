#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "machine/toolbox/blocking.hpp"
#include "machine/toolbox/toolbox.hpp"

/// The arms of the fourteen screen and input tools: each decodes its record, runs its Computer
/// operation on the blocking pool and lets the permission hub explain a missing permission.
namespace norvo_machine::tools::computer {

/// Whether `tool` is one of the fourteen.
bool is_computer_tool(std::string_view tool);

/// The arm of a computer-use tool. Without an installed Computer it answers `unknown_tool` "this
/// machine has no screen or input backend" before reading `args`.
boost::asio::awaitable<Ran<boost::json::value>> computer_arm(Toolbox const& toolbox,
                                                             std::string_view tool,
                                                             std::string_view args,
                                                             bool exec_allowed);

}  // namespace norvo_machine::tools::computer
