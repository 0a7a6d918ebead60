/*
 * Parses the command line, starts logging and passes the command to its handler. Handlers return
 * an `Outcome`; this is where it becomes an exit status.
 */
#include <fmt/format.h>
#include <iostream>

#include "observe/init.hpp"
#include "updater/commands.hpp"

namespace norvo_updater {

namespace {

constexpr std::string_view version = "0.1.25";

}  // namespace

int main(std::vector<std::string> const& argv, Context& context) {
    auto parsed = parse_command_line(argv, context.help_width);
    // Parsing can end the program by itself, with its own text and status. That happens before
    // logging starts.
    if (auto const* exit = std::get_if<ParseExit>(&parsed)) {
        *context.out << exit->out << std::flush;
        *context.err << exit->err << std::flush;
        return exit->status;
    }
    norvo_observe::init_with("norvo-updater", version, "info");
    auto const& command = std::get<Cli>(parsed).command;
    auto result = std::visit(
        [&](auto const& c) -> Outcome {
            using T = std::decay_t<decltype(c)>;
            // The types are told apart at compile time. The last branch takes whatever is left, so
            // a new command needs its own branch above it.
            if constexpr (std::is_same_v<T, Inspect>) {
                return inspect(context, c);
            } else if constexpr (std::is_same_v<T, Run>) {
                return run(context, c);
            } else if constexpr (std::is_same_v<T, Launch>) {
                return launch(context, c);
            } else if constexpr (std::is_same_v<T, Cleanup>) {
                return cleanup(context, c);
            } else {
                return requeue(context, c);
            }
        },
        command);
    // Handlers don't print their errors: the text goes to the error stream here, once, with status
    // 1.
    if (!result) {
        *context.err << "Error: " << result.error() << '\n' << std::flush;
        return 1;
    }
    return 0;
}

}  // namespace norvo_updater
