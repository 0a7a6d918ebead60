#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "link/cancel_token.hpp"
#include "machine/config/environment.hpp"
#include "machine/control/control.hpp"
#include "machine/control_socket/server.hpp"
#include "machine/control_transport/bind.hpp"

namespace norvo_bench {

// The machine's control service on `dir`/control.sock, served on `io` until `stop`. The probes
// are faked: the permission hub, the environment and the platform profile (whose session read
// would otherwise ask logind on every call). `blocking` and `homes`, where given, are the blocking
// pool and the homes of the connections, as `norvo run` gives them. With `at_once` the fakes stand
// for a machine whose readings need no waiting (no computer use to probe, no logind to ask: a
// container), so status.get is answered on the connection's own thread; without it they stand
// for probes that wait, which status.get sends to the blocking pool.
class ControlService {
public:
    ControlService(boost::asio::io_context& io, std::filesystem::path const& dir,
                   std::optional<boost::asio::any_io_executor> blocking = std::nullopt,
                   std::function<boost::asio::any_io_executor()> homes = {}, bool at_once = false) {
        namespace nm = norvo_machine;
        nm::control::ControlOptions options;
        options.blocking = std::move(blocking);
        options.environment = &env_;
        options.profile = profile;
        if (at_once) {
            options.profile_at_once = [] { return std::optional(profile()); };
        }
        auto control = nm::control::Control::with_options(
            dir, "wss://bench", "bench", std::make_shared<Probes>(at_once), std::move(options));
        auto listener = nm::control_transport::bind(dir / "control.sock", io.get_executor());
        if (!listener) {
            std::fprintf(stderr, "bind: %s\n", listener.error().text.c_str());
            return;
        }
        nm::control_socket::ServeOptions serve;
        serve.homes = std::move(homes);
        boost::asio::co_spawn(boost::asio::make_strand(io),
                              nm::control_socket::serve(std::move(*listener), std::move(control),
                                                        stop_, std::move(serve)),
                              boost::asio::detached);
        serving_ = true;
    }

    ControlService(ControlService const&) = delete;
    ControlService& operator=(ControlService const&) = delete;

    bool serving() const { return serving_; }

    void stop() { stop_.cancel(); }

private:
    static norvo_machine::config::PlatformProfile profile() {
        norvo_machine::config::PlatformProfile p;
        p.os = "linux";
        p.architecture = "x86_64";
        p.service_manager = norvo_machine::config::ServiceManagerKind::systemd;
        return p;
    }

    class Probes final : public norvo_machine::control::StatusProbes {
    public:
        explicit Probes(bool at_once) : at_once_(at_once) {}

        boost::json::object fresh_permissions() override {
            return {{"checked_at", 1}, {"permissions", boost::json::array{}}, {"source", "bench"}};
        }

        std::optional<boost::json::object> fresh_permissions_at_once() override {
            if (!at_once_) {
                return std::nullopt;
            }
            return fresh_permissions();
        }

        std::optional<boost::json::object> cached_permissions() override { return std::nullopt; }

        std::string machine() override { return "bench"; }

        std::string session() override { return "console"; }

        std::optional<std::string> machine_kind() override { return std::nullopt; }

    private:
        bool at_once_;
    };

    norvo_machine::config::FixedEnvironment env_;
    norvo_link::CancelToken stop_;
    bool serving_ = false;
};

}  // namespace norvo_bench
