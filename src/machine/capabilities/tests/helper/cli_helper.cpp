// Runs the capability command for the terminal tests, with the tests' approvals key:
//   cli_helper FOLDER approve NAME | add FILE | revoke NAME | list
// Prints "norvo: {message}" on standard error and exits 1 on failure.
#include <cstdio>
#include <string_view>

#include "machine/capabilities/cli.hpp"
#include "support/capability_folder.hpp"

int main(int argc, char** argv) {
    using namespace norvo_machine::capabilities::cli;
    if (argc < 3) {
        std::fprintf(stderr, "usage: cli_helper FOLDER approve NAME | add FILE | revoke NAME\n");
        return 2;
    }
    std::string_view verb = argv[2];
    CapabilityCommand cmd = List{};
    if (verb == "approve" && argc == 4) {
        cmd = Approve{argv[3]};
    } else if (verb == "add" && argc == 4) {
        cmd = Add{argv[3]};
    } else if (verb == "revoke" && argc == 4) {
        cmd = Revoke{argv[3]};
    }
    auto r = command(argv[1], norvo_machine::capabilities::testing::test_key(), cmd);
    if (!r) {
        std::fprintf(stderr, "norvo: %s\n", r.error().c_str());
        return 1;
    }
    return 0;
}
