#pragma once

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing/temp_dir.hpp"
#include "link/cancel_token.hpp"
#include "machine/control/control.hpp"
#include "machine/control_socket/server.hpp"

namespace norvo_machine::control_socket::testing {

/// Answers for the permission hub and the platform, set by the test.
class FakeProbes final : public control::StatusProbes {
public:
    boost::json::object fresh_permissions() override {
        ++fresh_calls;
        if (throw_on_fresh) {
            throw std::runtime_error("probe exploded");
        }
        return list;
    }

    /// The reading, given at once while `at_once` is set.
    std::optional<boost::json::object> fresh_permissions_at_once() override {
        if (!at_once) {
            return std::nullopt;
        }
        return fresh_permissions();
    }

    std::optional<boost::json::object> cached_permissions() override { return cached; }

    std::string machine() override { return "test-machine"; }

    std::string session() override { return "console"; }

    std::optional<std::string> machine_kind() override { return std::nullopt; }

    boost::json::object list{
        {"checked_at", 1}, {"permissions", boost::json::array{}}, {"source", "test"}};
    std::optional<boost::json::object> cached{};
    bool throw_on_fresh = false;
    std::atomic<bool> at_once{false};
    std::atomic<int> fresh_calls{0};
};

/// A control service on a private folder, served on four threads.
class TestServer {
public:
    explicit TestServer(ServeOptions serve_options = {}, control::ControlOptions options = {});
    ~TestServer();

    std::filesystem::path socket() const { return dir_.path() / "control.sock"; }

    std::filesystem::path const& dir() const { return dir_.path(); }

    control::Control& control() { return *control_; }

    control::ControlPtr shared() { return control_; }

    FakeProbes& probes() { return *probes_; }

    boost::asio::io_context& io() { return io_; }

    /// Cancels the service and waits until the accept loop has ended.
    void stop();

    /// Runs `make()`'s awaitable on a strand of the server and waits for its result.
    template <class F>
    auto run(F make) {
        return boost::asio::co_spawn(boost::asio::make_strand(io_), make(), boost::asio::use_future)
            .get();
    }

private:
    norvo_base::testing::TempDir dir_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::shared_ptr<FakeProbes> probes_ = std::make_shared<FakeProbes>();
    control::ControlPtr control_;
    norvo_link::CancelToken stop_;
    std::future<void> served_;
    bool stopped_ = false;
};

}  // namespace norvo_machine::control_socket::testing
