#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "eye-x11/xlib.hpp"

namespace norvo_eye_x11 {

/// One connection to the X server whose protocol errors are caught rather than ending the
/// process; errors of other connections (GTK's) go to the handler that was there before.
class Link {
public:
    /// The connection, or the reason it could not be opened.
    static std::expected<std::unique_ptr<Link>, std::string> open(std::string const& name);

    ~Link();
    Link(Link const&) = delete;
    Link& operator=(Link const&) = delete;

    Display* dpy() const { return dpy_; }

    Window root() const { return DefaultRootWindow(dpy_); }

    std::string const& name() const { return name_; }

    /// Forgets the error caught so far (not a lost connection).
    void clear() {
        int code = error_.load();
        if (code != -1) {
            error_.compare_exchange_strong(code, 0);
        }
    }

    /// Waits until the server has handled every request sent and gives the code of the first
    /// error caught since `clear` (0 for none, -1 once the connection is lost).
    int sync();

    /// The first error caught since `clear`, without waiting.
    int caught() const { return error_.load(); }

    /// Whether the server has gone, asking Xlib nothing: a lost connection, or a socket the
    /// server closed that nobody has written to since (which is then marked lost). Only for
    /// the thread that alone uses the connection now.
    bool gone();

    /// A shared memory segment of at least `bytes` attached at both ends, kept for the next
    /// capture; nullptr when the server cannot share memory with us.
    XShmSegmentInfo* segment(std::size_t bytes);

    /// Records an error of this connection (from the error handlers; -1: the server is gone).
    void record(int code);

private:
    Link(Display* dpy, std::string name) : dpy_(dpy), name_(std::move(name)) {}

    void drop_segment();

    Display* dpy_;
    std::string name_;
    std::atomic<int> error_{0};
    bool shm_checked_ = false;
    bool shm_usable_ = false;
    XShmSegmentInfo shm_{};
    std::size_t shm_bytes_ = 0;
};

/// How many opens wait now for another thread's grab of the server to end. A connection opens
/// only while no other thread of the process holds the server grabbed.
std::size_t opens_held();

/// This thread's own connection to `name`, opened on first use and closed when the thread ends.
std::expected<Link*, std::string> thread_link(std::string const& name);

/// An atom by name, made when missing.
Atom atom(Display* dpy, char const* name);

}  // namespace norvo_eye_x11
