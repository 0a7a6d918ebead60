#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "machine/toolbox/blocking.hpp"
#include "machine/toolbox/toolbox.hpp"
#include "tools/defs.hpp"

/// The arm of `stage_show`: a prompt on the owner's screens through the stage door, with the
/// machine's host facts when the caller may read this machine.
namespace norvo_machine::tools::stage_arm {

/// The body of `sys_info`, or none when it failed.
using HostFacts =
    std::function<boost::asio::awaitable<std::optional<norvo_tools::defs::SysInfoOut>>()>;

/// What the dispatcher computes before the arguments are read.
struct Preparation {
    bool may_read = false;
    /// {author, client, door}, each null when empty.
    boost::json::value caller;
};

Preparation prepare(Toolbox const& toolbox, Cx const& cx, std::string_view author,
                    std::span<std::string const> grants);

/// Decodes `StageShow`, checks it, shows it and waits for its end; `machine` is filled from
/// `host` only when `may_read` (null without a `host`).
boost::asio::awaitable<Ran<boost::json::value>> stage_show(Toolbox const& toolbox,
                                                           std::string_view args, Preparation prep,
                                                           HostFacts host);

}  // namespace norvo_machine::tools::stage_arm
