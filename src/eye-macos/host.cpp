/*
 * Ties the life of the helper's socket and accept thread to one object. start builds the backend,
 * binds the socket, notes which file that made and hands the listener to a thread; shutdown undoes
 * this in an order that ends the thread before input is released and the file removed. The stop
 * flag is shared between host and thread, and the destructor runs the same shutdown.
 */
#include "eye-macos/host.hpp"

#include <system_error>

#include "platform/sys.hpp"

namespace norvo_eye_macos::host {

namespace sys = norvo_platform::sys;
using norvo_ipc::IoError;
using norvo_ipc::IoErrorKind;

std::atomic<bool> TERM{false};

extern "C" void on_signal(int) { TERM.store(true); }

HelperHost::HelperHost(std::filesystem::path path, backend::BackendPtr backend)
    : path_(std::move(path)), backend_(std::move(backend)) {}

norvo_ipc::IoResult<std::unique_ptr<HelperHost>> HelperHost::start(
    std::filesystem::path path, BackendFactory const& make_backend, server::ServeOptions options) {
    // Built before the bind, so a backend that fails leaves no socket file behind.
    auto made = make_backend();
    if (!made) {
        return std::unexpected(IoError{IoErrorKind::other, made.error().message});
    }
    auto listener = server::bind(path);
    if (!listener) {
        return std::unexpected(std::move(listener).error());
    }
    std::unique_ptr<HelperHost> host(new HelperHost(std::move(path), std::move(*made)));
    // If this lstat fails, published_ stays false and the file is never removed, since its
    // identity is unknown.
    if (auto st = sys::lstat(host->path_)) {
        host->device_ = st->st_dev;
        host->inode_ = st->st_ino;
        host->published_ = true;
    }
    try {
        host->accept_thread_.emplace([backend = host->backend_, stop = host->stop_,
                                      fd = std::move(*listener),
                                      options = std::move(options)]() mutable {
            (void)server::serve(std::move(backend), std::move(fd), std::move(stop),
                                std::move(options));
        });
    } catch (std::system_error const& e) {
        host->remove_socket();
        return std::unexpected(IoError{IoErrorKind::os, e.what(), e.code().value()});
    }
    return host;
}

HelperHost::~HelperHost() { shutdown(); }

void HelperHost::shutdown() {
    // Must be set before the join, which would otherwise wait on a thread that was not told to
    // stop.
    stop_->store(true);
    if (accept_thread_) {
        accept_thread_->join();
        accept_thread_.reset();
    }
    backend_->release_all();
    remove_socket();
}

void HelperHost::remove_socket() {
    if (!published_) {
        return;
    }
    auto st = sys::lstat(path_);
    bool ours = st && st->st_dev == device_ && st->st_ino == inode_;
    // Once it is gone the identity is forgotten: a later socket may reuse the inode.
    if (!ours || sys::unlink(path_)) {
        published_ = false;
    }
}

}  // namespace norvo_eye_macos::host
