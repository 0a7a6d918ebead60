/*
 * Plays a scripted helper on a Unix stream socket with one thread of its own: run accepts
 * connections one at a time, and serve pairs each request with a step from the queue, records its
 * JSON and writes the answer. The test's thread shares the queue and the recorded requests with it
 * under the mutex. An answer is a four-byte length, the JSON, a second four-byte length and then
 * that many attachment bytes.
 */
#include "computer/tests/support/fake_helper.hpp"

#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "ipc/byte_stream.hpp"
#include "ipc/frame.hpp"

namespace norvo_computer::testing {

namespace {

// Appends the highest byte first: 258 becomes 0, 0, 1, 2. The cast keeps the low eight bits of
// each shifted value.
void put_u32(std::vector<std::byte>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::byte>(v >> shift));
    }
}

bool send_all(int fd, std::span<std::byte const> bytes) {
    while (!bytes.empty()) {
        // One call may take only part of the bytes, so the loop goes on with the rest.
        // MSG_NOSIGNAL turns a closed peer into an error result instead of a SIGPIPE that would
        // end the test process.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

Step Step::reply(helper::proto::Reply r, std::vector<std::byte> attachment) {
    Step s;
    s.json = helper::proto::write_response(std::move(r));
    // Has to come before the move on the next line, which leaves attachment without its size.
    s.announced = attachment.size();
    s.attachment = std::move(attachment);
    return s;
}

Step Step::error(norvo_tools::ToolError e) {
    Step s;
    s.json = helper::proto::write_response(std::move(e));
    return s;
}

Step Step::raw(std::string json, std::uint64_t announced) {
    Step s;
    s.json = std::move(json);
    s.announced = announced;
    return s;
}

Step Step::of(Kind kind) {
    Step s;
    s.kind = kind;
    return s;
}

FakeHelper::FakeHelper(std::filesystem::path socket_path) : path_(std::move(socket_path)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    auto const text = path_.string();
    // The path needs room for its ending zero, which the copy of size + 1 bytes includes, so a
    // path that fills sun_path exactly is refused.
    if (listen_fd_ < 0 || text.size() >= sizeof addr.sun_path) {
        throw std::runtime_error("fake helper: no socket");
    }
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0) {
        throw std::runtime_error("fake helper: bind or listen failed");
    }
    // Started last, when the socket already listens, so a client can connect as soon as the
    // constructor returns.
    thread_ = std::thread([this] { run(); });
}

FakeHelper::~FakeHelper() {
    // Set before current_fd_ is read, while run stores current_fd_ before it reads stop_. A
    // connection accepted during the teardown is thus seen by at least one side and shut down, and
    // the join does not hang on it.
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (int fd = current_fd_.load(); fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
    ::close(listen_fd_);
}

void FakeHelper::push(Step step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
}

std::vector<std::string> FakeHelper::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeHelper::count(std::string_view op) const {
    std::size_t n = 0;
    for (auto const& r : requests()) {
        auto v = boost::json::parse(r);
        if (v.as_object().at("op").as_string() == op) {
            ++n;
        }
    }
    return n;
}

void FakeHelper::run() {
    while (!stop_) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        ++connections_;
        current_fd_ = fd;
        if (stop_) {
            ::shutdown(fd, SHUT_RDWR);
        }
        serve(fd);
        current_fd_ = -1;
        ::close(fd);
    }
}

void FakeHelper::serve(int fd) {
    norvo_ipc::FdReader in(fd);
    for (;;) {
        Step step;
        {
            // The step is picked before the request is read, because close_before_reading has to
            // act without reading. With an empty queue the request is still read and recorded
            // before the connection closes.
            std::lock_guard lock(mutex_);
            if (steps_.empty()) {
                step = Step::of(Step::Kind::close_after_reading);
            } else {
                step = std::move(steps_.front());
                steps_.pop_front();
            }
        }
        if (step.kind == Step::Kind::close_before_reading) {
            return;
        }
        auto frame = norvo_ipc::read_frame(in);
        if (!frame || !*frame) {
            // The client left; the step waits for the next connection.
            std::lock_guard lock(mutex_);
            steps_.push_front(std::move(step));
            return;
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back((*frame)->json);
        }
        if (step.kind == Step::Kind::close_after_reading) {
            return;
        }
        if (step.kind == Step::Kind::silence) {
            std::byte b;
            // Drops whatever else arrives; the loop ends when the client closes or the destructor
            // shuts the connection down.
            while (::recv(fd, &b, 1, 0) > 0) {
            }
            return;
        }
        std::vector<std::byte> head;
        put_u32(head, static_cast<std::uint32_t>(step.json.size()));
        auto text = std::as_bytes(std::span(step.json.data(), step.json.size()));
        head.insert(head.end(), text.begin(), text.end());
        put_u32(head, static_cast<std::uint32_t>(step.announced));
        if (!send_all(fd, head)) {
            return;
        }
        // The announced length wins over the real one. Ten bytes announced as 4 send the first 4;
        // announced as 100000 they are followed by zeros in rounds of 65536 and 34454 bytes,
        // without a buffer of the full size.
        std::uint64_t sent = std::min<std::uint64_t>(step.attachment.size(), step.announced);
        if (!send_all(fd, std::span(step.attachment).first(sent))) {
            return;
        }
        std::vector<std::byte> zeros(64 * 1024);
        while (sent < step.announced) {
            auto n = std::min<std::uint64_t>(zeros.size(), step.announced - sent);
            if (!send_all(fd, std::span(zeros).first(n))) {
                return;
            }
            sent += n;
        }
        if (step.close_after) {
            return;
        }
    }
}

}  // namespace norvo_computer::testing
