/*
 * Gives a test a real loopback socket and a runnable script in place of the network proxy and the
 * agent. FakeEgress listens as soon as it is constructed and answers from its own thread until its
 * destructor stops and joins that thread. The script from write_fake_agent leaves what it was
 * given in files beside `record`, which slurp reads back for the test's checks. The proxy half and
 * the script half share no state.
 */
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "machine/bridge/egress.hpp"

/// Test doubles for agent runs: an egress proxy on loopback that answers tunnel requests, and
/// fake agent programs that record how they were started and print scripted events.
namespace norvo_machine::bridge::testing {

/// Answers each CONNECT with 200 for a listed host and 403 for any other, then closes.
class FakeEgress final : public EgressProxy {
public:
    // Binds with port 0, so the kernel picks a free port and tests running side by side do not
    // collide. The thread starts last, once fd_ and port_ are set; a client that connects earlier
    // waits in the listen queue.
    explicit FakeEgress(std::vector<std::string> hosts) : hosts_(std::move(hosts)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        // Reads back the port the kernel chose, as `a` still holds 0 after bind.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    // The order matters: serve() uses fd_, so the thread must be joined before the descriptor is
    // closed. The join may wait for the current poll, about 50 ms when idle and up to 2 seconds
    // while a client is silent.
    ~FakeEgress() override {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        *alive_ = false;
    }

    std::uint16_t port() const override { return port_; }

    /// Shared flag that turns false once the proxy is gone.
    std::shared_ptr<std::atomic<bool>> alive() const { return alive_; }

    // Each call of the returned function makes a new proxy, appends its port to `ports` and
    // overwrites `*last_alive` with its flag. `last_alive` is a plain pointer, so what it points
    // at must outlive the returned function.
    static StartEgress starter(std::shared_ptr<std::vector<std::uint16_t>> ports = nullptr,
                               std::shared_ptr<std::atomic<bool>>* last_alive = nullptr) {
        return [ports, last_alive](
                   std::vector<std::string> const& hosts) -> std::expected<EgressPtr, std::string> {
            auto p = std::make_unique<FakeEgress>(hosts);
            if (ports) {
                ports->push_back(p->port());
            }
            if (last_alive) {
                *last_alive = p->alive();
            }
            return p;
        };
    }

private:
    // Handles one connection at a time. The 50 ms poll keeps accept4 from blocking for good, so
    // stop_ is looked at even when no client comes.
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                continue;
            }
            std::string request;
            char buf[1024];
            // A request may arrive in pieces, so reading goes on to the blank line that ends the
            // headers. On a timeout or a closed connection the loop stops and what has arrived is
            // judged as it is.
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 2000) <= 0) {
                    break;
                }
                auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) {
                    break;
                }
                request.append(buf, static_cast<std::size_t>(n));
            }
            bool allowed = false;
            if (request.starts_with("CONNECT ")) {
                // From "CONNECT example.com:443 HTTP/1.1" this takes "example.com:443", then cuts
                // at the last colon to get "example.com". The match with a listed host is exact,
                // and the port plays no part.
                auto target = request.substr(8, request.find(' ', 8) - 8);
                auto host = target.substr(0, target.rfind(':'));
                for (auto const& h : hosts_) {
                    allowed = allowed || h == host;
                }
            }
            std::string answer = allowed ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                         : "HTTP/1.1 403 Forbidden\r\n\r\n";
            (void)!::write(c, answer.data(), answer.size());
            ::close(c);
        }
    }

    std::vector<std::string> hosts_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    // Shared rather than a plain member, so a test can still read it after the proxy is destroyed.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    std::thread thread_;
};

/// A fake agent program: records its arguments (one a line), environment, folder and stdin in
/// `record`, runs `extra` (shell lines), prints `events` and exits with `code`.
inline void write_fake_agent(std::filesystem::path const& program,
                             std::filesystem::path const& record,
                             std::vector<std::string> const& events, int code = 0,
                             std::string const& extra = "") {
    std::filesystem::create_directories(program.parent_path());
    std::ofstream out(program);
    // The path goes into the script unquoted, so it must hold no spaces or other characters the
    // shell treats specially.
    auto r = record.native();
    // The script reads stdin to its end before `extra` runs, so it prints no event until the
    // caller closes that pipe. The quoted heredoc marker keeps `$` and backquotes in events
    // literal; an event must not itself be the marker line.
    out << "#!/bin/sh\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << r << ".argv\n"
        << "env > " << r << ".env\n"
        << "pwd > " << r << ".cwd\n"
        << "cat > " << r << ".stdin\n"
        << extra << "\n"
        << "cat <<'NORVO_EVENTS'\n";
    for (auto const& e : events) {
        out << e << "\n";
    }
    out << "NORVO_EVENTS\nexit " << code << "\n";
    // Closed before anyone runs it: the text must be flushed, and Linux refuses to execute a file
    // that is still open for writing.
    out.close();
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
}

// A missing file reads as an empty string, so a test cannot tell it from an empty one by this
// alone.
inline std::string slurp(std::filesystem::path const& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace norvo_machine::bridge::testing
