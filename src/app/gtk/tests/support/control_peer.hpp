#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

namespace norvo_app::gtk::testing {

/// A control service on a Unix socket that serves every connection at once, as the machine
/// does: each request gets {"id":…,"ok":answer(op)}; events go out only when pushed.
class ControlPeer {
public:
    using Answer = std::function<boost::json::value(std::string const& op)>;

    struct Request {
        std::string op;
        boost::json::value args;
    };

    ControlPeer(std::string path, Answer answer);
    ~ControlPeer();
    ControlPeer(ControlPeer const&) = delete;
    ControlPeer& operator=(ControlPeer const&) = delete;

    /// Every request so far, in arrival order.
    std::vector<Request> requests() const;

    /// Sends {"event":name,"data":data} to each connection subscribed to `topic`; the number
    /// of connections it reached.
    int push(std::string const& topic, std::string const& name, boost::json::value const& data);

private:
    void serve(int fd);

    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::vector<std::pair<int, std::vector<std::string>>> subscribers_;

    std::string path_;
    Answer answer_;
    int listen_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

}  // namespace norvo_app::gtk::testing
