#pragma once

#include <chrono>
#include <filesystem>
#include <poll.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace norvo_base::testing {

/// Renames `from` over `to` as soon as a file named `to` in its folder is opened, as a program
/// watching a tool's folder would between a check's read and the run; gives up after `bound`.
class RenameOnOpen {
public:
    RenameOnOpen(std::filesystem::path from, std::filesystem::path to,
                 std::chrono::milliseconds bound = std::chrono::seconds{60})
        : from_(std::move(from)), to_(std::move(to)), bound_(bound) {
        inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ::inotify_add_watch(inotify_, to_.parent_path().c_str(), IN_OPEN);
        thread_ = std::thread([this] { wait_and_rename(); });
    }

    RenameOnOpen(RenameOnOpen const&) = delete;
    RenameOnOpen& operator=(RenameOnOpen const&) = delete;

    ~RenameOnOpen() {
        wait();
        ::close(inotify_);
    }

    void wait() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    /// Read after `wait`.
    bool renamed() const { return renamed_; }

private:
    void wait_and_rename() {
        auto const until = std::chrono::steady_clock::now() + bound_;
        alignas(inotify_event) char buf[4096];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{inotify_, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) {
                continue;
            }
            auto n = ::read(inotify_, buf, sizeof buf);
            for (char* at = buf; n > 0 && at < buf + n;) {
                auto const* e = reinterpret_cast<inotify_event const*>(at);
                if (e->len > 0 && to_.filename() == e->name) {
                    renamed_ = ::rename(from_.c_str(), to_.c_str()) == 0;
                    return;
                }
                at += sizeof(inotify_event) + e->len;
            }
        }
    }

    std::filesystem::path from_;
    std::filesystem::path to_;
    std::chrono::milliseconds bound_;
    int inotify_ = -1;
    bool renamed_ = false;
    std::thread thread_;
};

}  // namespace norvo_base::testing
