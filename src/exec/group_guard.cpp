/*
 * Chains a child's exit to a delayed kill of its tree, and words failed starts.
 */
#include "exec/group_guard.hpp"

#include <fmt/format.h>
#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace norvo_exec {

void end_after_exit(boost::asio::any_io_executor executor, Child& child, Tree tree,
                    std::chrono::milliseconds grace) {
    child.watch_exit([executor, tree = std::move(tree), grace](boost::system::error_code ec) {
        if (ec) {
            return;
        }
        auto timer = std::make_shared<boost::asio::steady_timer>(executor, grace);
        // The handler owns the timer, which would otherwise die with the outer lambda: that
        // cancels the wait, and as the error is ignored, Kill would go out before the grace
        // passed.
        timer->async_wait(
            [timer, tree](boost::system::error_code) { (void)tree.signal(Signal::Kill); });
    });
}

std::string cannot_start(std::string const& program, ExecError const& error) {
    return fmt::format("cannot start {}: {}", program, error.message());
}

}  // namespace norvo_exec
