#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "machine/control_transport/peer.hpp"
#include "machine/presence/presence.hpp"
#include "platform/sys_pidfd.hpp"

namespace norvo_machine::control::peer_testing {

/// This test process as the desktop app's connection, owned by `uid`: marked, with the process
/// the presence check asks about.
inline control_transport::PeerFacts app_peer(std::uint32_t uid) {
    control_transport::PeerFacts facts{.uid = uid, .signed_app = true};
    auto token = control_transport::token_of(::getpid());
    auto pidfd = norvo_platform::sys::pidfd_open(::getpid());
    if (token && pidfd) {
        facts.process = control_transport::PeerProcess{
            .token = *token,
            .pidfd = std::make_shared<norvo_platform::UniqueFd const>(std::move(*pidfd)),
            .socket = 0};
    }
    return facts;
}

/// Polkit's stand-in: records whom it was asked about and gives `answer`.
struct FakePolkit {
    std::mutex mutex;
    std::vector<presence::PolkitSubject> asked;
    std::expected<void, std::string> answer{};

    presence::Ask ask() {
        return [this](presence::Subject const& subject) {
            std::lock_guard lock(mutex);
            asked.push_back(subject.process);
            return answer;
        };
    }
};

}  // namespace norvo_machine::control::peer_testing
