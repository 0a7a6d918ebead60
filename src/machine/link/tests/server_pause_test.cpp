/*
 * Plants a dangling symbolic link under the marker's name, runs the pause coroutine to its end on
 * a private io_context, then checks that a regular file has taken the link's place and the link's
 * target outside was not created.
 */
#include "machine/link/server_pause.hpp"

#include <filesystem>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "machine/link/tests/support/session_fakes.hpp"

namespace norvo_machine::link {
namespace {

namespace net = boost::asio;
using norvo_base::testing::read_bytes;
using norvo_base::testing::TempDir;

TEST(PauseByServer, ALinkAtTheMarkerNameIsReplacedAndNothingOutsideTheFolderIsMade) {
    TempDir config;
    TempDir outside;
    // A dangling link does not count as a marker, so the pause writes one.
    std::filesystem::create_symlink(outside / "made-by-pause.txt", config / "control.pause");
    auto control = std::make_shared<testing::FakeControl>(config.path());
    net::io_context io;
    auto done = net::co_spawn(io, pause_by_server(control, 1700000000), net::use_future);
    io.run();
    // Called after run() because this thread drives the coroutine, so waiting first would block
    // for good; get() also rethrows what the coroutine threw.
    done.get();
    EXPECT_FALSE(std::filesystem::exists(outside / "made-by-pause.txt"));
    EXPECT_FALSE(std::filesystem::is_symlink(config / "control.pause"));
    EXPECT_EQ(read_bytes(config / "control.pause"), "paused by the server at 1700000000\n");
    EXPECT_EQ(control->events().front(), "released");
}

}  // namespace
}  // namespace norvo_machine::link
