/*
 * Runs a control service for tests: four threads drive one io_context, the accept loop is spawned
 * on a strand there, and its future tells when it has ended. Shutdown has a fixed order: cancel,
 * wait for the loop, drop the work guard, join.
 */
#include "test_server.hpp"

#include <stdexcept>

#include "machine/control_transport/bind.hpp"

namespace norvo_machine::control_socket::testing {

namespace net = boost::asio;

TestServer::TestServer(ServeOptions serve_options, control::ControlOptions options)
    : work_(net::make_work_guard(io_)) {
    for (int i = 0; i < 4; ++i) {
        threads_.emplace_back([this] { io_.run(); });
    }
    control_ = control::Control::with_options(dir_.path(), "wss://server.test", "test-machine",
                                              probes_, std::move(options));
    auto listener = control_transport::bind(socket(), io_.get_executor());
    if (!listener) {
        throw std::runtime_error("bind: " + listener.error().text);
    }
    served_ =
        net::co_spawn(net::make_strand(io_),
                      serve(std::move(*listener), control_, stop_, serve_options), net::use_future);
}

void TestServer::stop() {
    if (stopped_) {
        return;
    }
    // The future can be read only once, so a second stop, such as the destructor's, must return
    // early.
    stopped_ = true;
    stop_.cancel();
    served_.get();
}

TestServer::~TestServer() {
    stop();
    // Until the guard is gone run() does not return, and the joins would wait.
    work_.reset();
    for (auto& t : threads_) {
        t.join();
    }
}

}  // namespace norvo_machine::control_socket::testing
