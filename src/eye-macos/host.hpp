#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <thread>

#include "computer/backend.hpp"
#include "eye-macos/server.hpp"
#include "ipc/io_error.hpp"

namespace norvo_eye_macos::host {

namespace backend = norvo_computer::backend;
namespace server = norvo_computer::helper::server;

/// Set by `on_signal`; the app shell polls it and ends in order.
extern std::atomic<bool> TERM;

/// The handler for SIGTERM and SIGINT: sets `TERM`, nothing else.
extern "C" void on_signal(int signal);

/// Builds the backend the host serves; its failure message is the start's error text.
using BackendFactory = std::function<backend::Outcome<backend::BackendPtr>()>;

/// The backend of this platform's desktop session, defined by the platform's backend library:
/// X11 on Linux (eye-x11). On Linux the app calls `norvo_eye_x11::init_threads` first, before
/// GTK opens its display.
BackendFactory platform_backend();

/// The running desktop helper: helper.sock published and served on one backend.
class HelperHost {
public:
    /// Builds the backend, publishes the socket and starts the accept thread.
    static norvo_ipc::IoResult<std::unique_ptr<HelperHost>> start(
        std::filesystem::path path, BackendFactory const& make_backend,
        server::ServeOptions options = server::ServeOptions::defaults());

    ~HelperHost();
    HelperHost(HelperHost const&) = delete;
    HelperHost& operator=(HelperHost const&) = delete;

    /// Stops accepting, cuts live connections (waiting out their grace), releases held input and
    /// removes the socket file while it is still the one this host published. Harmless to call
    /// again.
    void shutdown();

    std::filesystem::path const& path() const { return path_; }

private:
    HelperHost(std::filesystem::path path, backend::BackendPtr backend);
    void remove_socket();

    std::filesystem::path path_;
    backend::BackendPtr backend_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::thread> accept_thread_{};
    // The published socket file's identity, so that a socket published later at the same path
    // by another host is left alone.
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool published_ = false;
};

}  // namespace norvo_eye_macos::host
