/*
 * Stands in for the owner of an installation, so that a test can choose which step fails and then
 * compare calls with the expected order. The steps do no real work, and the fields are public so
 * that tests can set them directly.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "update/update_owner.hpp"

namespace norvo_update::testing {

/// An owner that records its calls and fails the ones a test names.
class FakeOwner final : public UpdateOwner {
public:
    std::vector<std::string> calls;
    // Stays set after use, so every quiesce fails with this text until the test clears it.
    std::optional<std::string> quiesce_failure{};
    int restart_failures = 0;                       // the first n restarts fail
    std::optional<std::string> wait_failure_for{};  // the version whose readiness fails

    Outcome quiesce(InstallationIdentity const&) override {
        calls.push_back("quiesce");
        if (quiesce_failure) {
            return std::unexpected(*quiesce_failure);
        }
        return {};
    }

    // Goes through the fake's own restart and wait_ready, so their failures apply here as well.
    // With version "2" and no failures, calls gains "recover", "restart" and "wait_ready 2";
    // without a version, or after a failed restart, the wait is left out.
    Outcome recover(InstallationIdentity const& identity,
                    std::optional<std::string> const& version) override {
        calls.push_back("recover");
        auto r = restart(identity);
        if (r && version) {
            r = wait_ready(identity, *version);
        }
        return r;
    }

    Outcome restart(InstallationIdentity const&) override {
        calls.push_back("restart");
        // Counts down: with 2, two restarts fail and the third succeeds.
        if (restart_failures > 0) {
            --restart_failures;
            return std::unexpected(std::string("job would not start"));
        }
        return {};
    }

    Outcome wait_ready(InstallationIdentity const&, std::string_view version) override {
        calls.push_back("wait_ready " + std::string(version));
        // An unset optional equals no version, so by default every wait succeeds.
        if (wait_failure_for == version) {
            return std::unexpected(std::string("not ready"));
        }
        return {};
    }
};

}  // namespace norvo_update::testing
