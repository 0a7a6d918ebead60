#pragma once

#include <optional>
#include <span>

#include "app/assets/respond.hpp"
#include "app/shell/args.hpp"
#include "platform/facts.hpp"

namespace norvo_app::shell {

/// The desktop app's life after its command line: ownership, the shared state, the threads and
/// the helper host, the window with its web view serving `front`, then the GTK loop for good.
/// Gives 0 when another copy runs, 1 when ownership, the window or the web view fails; on
/// every other road the loop ends the process with "EXIT" and status 0.
int run(Args args, Paths paths, norvo_platform::Facts const& facts,
        std::span<assets::Entry const> front);

}  // namespace norvo_app::shell
