#pragma once

#include <sstream>
#include <string>

#include "lifecycle/tests/support/fake_tools.hpp"
#include "machine/service_lifecycle/service_command.hpp"

namespace norvo_machine::service_lifecycle::test {

/// Facts with a config folder and a canonical folder in a temporary folder, user 501, the
/// fake programs, and a Linux profile whose manager is systemd.
class ServiceFixture {
public:
    ServiceFixture() {
        facts_.dirs.config = fake_.path("config");
        facts_.dirs.canonical = fake_.path("canonical");
        facts_.uid = 501;
        std::filesystem::create_directories(facts_.dirs.config);
        context_.tools = fake_.tools();
        context_.profile =
            config::PlatformProfile{.os = "linux",
                                    .architecture = "x86_64",
                                    .service_manager = config::ServiceManagerKind::systemd};
    }

    /// Runs one subcommand; `out` and `err` keep what it printed.
    std::expected<int, std::string> service(cli::ServiceCommand command) {
        out.str("");
        err.str("");
        ServiceRun run{.context = context_, .out = out, .err = err};
        return service_command(facts_, command, run);
    }

    norvo_lifecycle::test_support::FakeTools fake_;
    norvo_platform::Facts facts_{};
    ServiceContext context_{};
    std::ostringstream out;
    std::ostringstream err;
};

}  // namespace norvo_machine::service_lifecycle::test
