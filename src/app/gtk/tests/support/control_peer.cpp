/*
 * Plays the machine's end of the control socket: one thread accepts, and each connection gets its
 * own thread that reads a frame, records it, answers it and goes on. Tests read the record through
 * requests() and send events through push() from their own thread. One mutex guards the record,
 * the subscriptions and the writes to the connections. The threads wait in short polls, so the
 * destructor can stop them without closing descriptors under them.
 */
#include "app/gtk/tests/support/control_peer.hpp"

#include <algorithm>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "ipc/byte_stream.hpp"
#include "ipc/frame.hpp"

namespace norvo_app::gtk::testing {

namespace {

// Wakes every 20 ms to look at `stopping`, which bounds how long the destructor waits for an idle
// thread. A hangup also makes poll() return above 0, so the read that follows finds the end of the
// stream.
bool readable(int fd, std::atomic<bool> const& stopping) {
    while (!stopping) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

ControlPeer::ControlPeer(std::string path, Answer answer)
    : path_(std::move(path)), answer_(std::move(answer)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the zeroed struct supplies the
    // terminating null.
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        throw std::runtime_error("the control peer cannot listen");
    }
    acceptor_ = std::thread([this] {
        while (readable(listen_fd_, stopping_)) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Only the accepting thread touches connections_ while it runs, so no lock is
                // taken.
                connections_.emplace_back([this, fd] { serve(fd); });
            }
        }
    });
}

ControlPeer::~ControlPeer() {
    // The order matters: once the acceptor is joined, connections_ can no longer grow and is read
    // here without a lock.
    stopping_ = true;
    acceptor_.join();
    for (auto& t : connections_) {
        t.join();
    }
    ::close(listen_fd_);
    ::unlink(path_.c_str());
}

void ControlPeer::serve(int fd) {
    norvo_ipc::FdReader reader(fd);
    norvo_ipc::FdWriter writer(fd);
    while (readable(fd, stopping_)) {
        auto frame = norvo_ipc::read_frame(reader);
        if (!frame || !*frame) {
            break;
        }
        auto request = boost::json::parse((*frame)->json).as_object();
        auto const* op = request.if_contains("op");
        std::string const name = op && op->is_string() ? std::string(op->get_string()) : "";
        auto const* args = request.if_contains("args");
        // Held until the reply is written, so an event from push() cannot land inside a reply
        // frame. It also means the answer function runs under the lock and must not call
        // requests() or push(), which would deadlock.
        std::lock_guard lock(mutex_);
        requests_.push_back({name, args ? *args : boost::json::value()});
        if (name == "subscribe" && args && args->is_object()) {
            std::vector<std::string> topics;
            if (auto const* list = args->as_object().if_contains("topics");
                list && list->is_array()) {
                for (auto const& t : list->as_array()) {
                    if (t.is_string()) {
                        topics.emplace_back(t.get_string());
                    }
                }
            }
            // Recorded before the reply goes out, yet the client still sees its reply first, as
            // push() waits for the lock.
            subscribers_.emplace_back(fd, std::move(topics));
        }
        boost::json::object reply{{"id", request.at("id")}, {"ok", answer_(name)}};
        if (!norvo_ipc::write_frame(writer, boost::json::serialize(reply))) {
            break;
        }
    }
    std::lock_guard lock(mutex_);
    // Forgotten before the close and under the same lock: the system may give the number to the
    // next connection, and push() would then write to the wrong one.
    std::erase_if(subscribers_, [fd](auto const& s) { return s.first == fd; });
    ::close(fd);
}

std::vector<ControlPeer::Request> ControlPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

int ControlPeer::push(std::string const& topic, std::string const& name,
                      boost::json::value const& data) {
    auto const text = boost::json::serialize(boost::json::object{{"event", name}, {"data", data}});
    std::lock_guard lock(mutex_);
    int reached = 0;
    for (auto const& [fd, topics] : subscribers_) {
        if (std::find(topics.begin(), topics.end(), topic) == topics.end()) {
            continue;
        }
        norvo_ipc::FdWriter writer(fd);
        // A failed write is just not counted; the connection's own thread removes the entry when
        // it ends.
        if (norvo_ipc::write_frame(writer, text)) {
            ++reached;
        }
    }
    return reached;
}

}  // namespace norvo_app::gtk::testing
