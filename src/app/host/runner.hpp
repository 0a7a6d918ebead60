#pragma once

#include "app/host/host.hpp"

namespace norvo_app_host {

/// Runs programs as children: standard output and error go to /dev/null, `input` is fed
/// through a pipe (a child that leaves early is EPIPE, not a signal).
class ProcessRunner final : public Runner {
public:
    std::expected<int, std::string> run(std::string const& program,
                                        std::vector<std::string> const& args,
                                        std::optional<std::string> const& input) override;
};

}  // namespace norvo_app_host
