#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "computer/helper_proto.hpp"

namespace norvo_computer::testing {

/// What the fake helper does with one request.
struct Step {
    enum class Kind {
        answer,                // read the request, send `json` with the attachment
        close_before_reading,  // close the connection without reading the request
        close_after_reading,   // read the request, close without answering
        silence,               // read the request, answer nothing until the client closes
    };
    Kind kind = Kind::answer;
    std::string json{};
    std::vector<std::byte> attachment{};
    /// The attachment length sent; the bytes past `attachment` are zeros.
    std::uint64_t announced = 0;
    /// Close the connection after answering, as a helper that restarts would.
    bool close_after = false;

    static Step reply(helper::proto::Reply r, std::vector<std::byte> attachment = {});
    static Step error(norvo_tools::ToolError e);
    static Step raw(std::string json, std::uint64_t announced = 0);
    static Step of(Kind kind);
};

/// A desktop helper on a real Unix socket: answers each request with the next scripted step and
/// records what arrived. With no step left it closes the connection.
class FakeHelper {
public:
    explicit FakeHelper(std::filesystem::path socket_path);
    ~FakeHelper();

    FakeHelper(FakeHelper const&) = delete;
    FakeHelper& operator=(FakeHelper const&) = delete;

    void push(Step step);
    /// The JSON text of each request read, in order.
    std::vector<std::string> requests() const;
    /// How many requests carried this op.
    std::size_t count(std::string_view op) const;

    int connections() const { return connections_.load(); }

    std::filesystem::path const& path() const { return path_; }

private:
    void run();
    void serve(int fd);

    std::filesystem::path path_;
    int listen_fd_ = -1;
    std::atomic<int> current_fd_{-1};
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::deque<Step> steps_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace norvo_computer::testing
