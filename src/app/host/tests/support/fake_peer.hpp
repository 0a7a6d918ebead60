#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/json.hpp>

#include "ipc/byte_stream.hpp"
#include "ipc/frame.hpp"

namespace norvo_app_host::testing {

// The app ignores SIGPIPE; so do the tests, whose peer writes to clients that left.
inline bool const sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

/// What the peer does with one request.
struct Act {
    std::vector<std::string> frames;  // sent in order
    std::chrono::milliseconds delay{0};
    bool close_after = false;
};

struct Seen {
    int connection = 0;
    boost::json::object request;
};

/// A scripted control service on a Unix socket: one connection at a time, every request
/// recorded with the number of its connection (from 1).
class FakePeer {
public:
    using Script = std::function<Act(Seen const&)>;
    /// Told that request `n` (from 0, over all connections) has arrived, before it is read.
    using Arrival = std::function<void(std::size_t n)>;

    FakePeer(std::string path, Script script, Arrival arrival = {})
        : path_(std::move(path)), script_(std::move(script)), arrival_(std::move(arrival)) {
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        ::unlink(path_.c_str());
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 8) != 0) {
            throw std::runtime_error("fake peer cannot listen");
        }
        thread_ = std::thread([this] { serve(); });
    }

    ~FakePeer() { stop(); }

    /// Stops serving and removes the socket: the service is gone.
    void stop() {
        if (stopping_.exchange(true)) {
            return;
        }
        thread_.join();
        ::close(listen_fd_);
        ::unlink(path_.c_str());
    }

    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    /// Waits until `n` connections have ended on the peer's side.
    void wait_closed(int n) const {
        while (closed_.load() < n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    /// The answer frame {"id":id,"ok":ok}.
    static std::string ok(std::uint64_t id, boost::json::value ok = boost::json::object{}) {
        return boost::json::serialize(boost::json::object{{"id", id}, {"ok", std::move(ok)}});
    }

    /// Answers every request with {} under its own id.
    static Act answer_ok(Seen const& s) { return Act{{ok(s.request.at("id").as_int64())}}; }

private:
    bool wait_readable(int fd) {
        while (!stopping_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                return true;
            }
        }
        return false;
    }

    void serve() {
        int connection = 0;
        while (wait_readable(listen_fd_)) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            ++connection;
            norvo_ipc::FdReader reader(fd);
            norvo_ipc::FdWriter writer(fd);
            while (wait_readable(fd)) {
                if (arrival_) {
                    arrival_(seen().size());
                }
                auto frame = norvo_ipc::read_frame(reader);
                if (!frame || !*frame) {
                    break;
                }
                Seen s{connection, boost::json::parse((*frame)->json).as_object()};
                {
                    std::lock_guard lock(mutex_);
                    seen_.push_back(s);
                }
                Act act = script_(s);
                std::this_thread::sleep_for(act.delay);
                bool failed = false;
                for (auto const& f : act.frames) {
                    failed = failed || !norvo_ipc::write_frame(writer, f);
                }
                if (act.close_after || failed) {
                    break;
                }
            }
            ::close(fd);
            closed_.fetch_add(1);
        }
    }

    std::string path_;
    Script script_;
    Arrival arrival_;
    std::atomic<int> closed_{0};
    int listen_fd_ = -1;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

}  // namespace norvo_app_host::testing
