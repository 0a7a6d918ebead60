#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

namespace norvo_app::gtk::testing {

/// A control service on a Unix socket that serves every connection at once, as the machine
/// does: each request gets {"id":…,"ok":answer(op)}, pushed events never.
class ControlPeer {
public:
    using Answer = std::function<boost::json::value(std::string const& op)>;

    ControlPeer(std::string path, Answer answer);
    ~ControlPeer();
    ControlPeer(ControlPeer const&) = delete;
    ControlPeer& operator=(ControlPeer const&) = delete;

private:
    void serve(int fd);

    std::string path_;
    Answer answer_;
    int listen_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

}  // namespace norvo_app::gtk::testing
