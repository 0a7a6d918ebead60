#include "machine/entry/program.hpp"

#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "help/width.hpp"
#include "keystore/bounded.hpp"
#include "keystore/keychain_store.hpp"
#include "machine/cli/parse.hpp"
#include "machine/entry/allocator.hpp"
#include "machine/entry/program_bodies.hpp"
#include "machine/entry/real_main.hpp"
#include "machine/entry/sandbox.hpp"
#include "machine/selfupdate/program_self_update.hpp"
#include "platform/facts_source.hpp"

namespace norvo_machine::entry {

int program_main(int argc, char** argv) {
    settle_allocator();
    std::vector<std::string> args(argv, argv + argc);
    if (sandbox_route(args, norvo_platform::built_os) != SandboxRoute::none) {
        return run_sandbox_helper(argc, argv);
    }
    // A closed pipe then shows as EPIPE on the write instead of killing the program. Children
    // get every signal's default action back when they are spawned.
    std::signal(SIGPIPE, SIG_IGN);

    auto parsed = cli::parse_command_line(args, norvo_help::terminal_width());
    if (auto const* exit = std::get_if<cli::ParseExit>(&parsed)) {
        std::cout << exit->out << std::flush;
        std::cerr << exit->err << std::flush;
        return exit->status;
    }
    auto const& line = std::get<cli::Cli>(parsed);

    try {
        Console console = process_console();
        ProgramBodies bodies(config::process_environment(), console,
                             selfupdate::program_self_update());
        Surroundings surroundings{
            .facts_source = norvo_platform::live_facts_source(),
            .environment = config::process_environment(),
            .console = console,
            .now = [] { return std::chrono::system_clock::now(); },
            .open_keychain =
                [] {
                    return std::make_shared<norvo_keystore::bounded::Bounded>(
                        norvo_keystore::keychain::KeychainStore::open_default());
                },
            .on_trial = {},
            .control = local_control_connector(),
            .bodies = bodies,
        };
        auto status = real_main(line, surroundings);
        std::cout.flush();
        if (!status) {
            std::cerr << "norvo: " << status.error().display() << '\n' << std::flush;
            return 1;
        }
        return *status;
    } catch (std::exception const& e) {
        // Exceptions stop at this edge; nothing below is meant to throw.
        std::cerr << "norvo: " << e.what() << '\n' << std::flush;
        return 1;
    }
}

}  // namespace norvo_machine::entry
