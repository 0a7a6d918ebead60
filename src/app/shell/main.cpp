#include <cstdio>
#include <fmt/format.h>
#include <iostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/assets/respond.hpp"
#include "app/gtk/run.hpp"
#include "app/shell/args.hpp"
#include "app/shell/status.hpp"
#include "eye-x11/x11.hpp"
#include "help/width.hpp"
#include "platform/facts.hpp"

namespace shell = norvo_app::shell;

namespace norvo_app::assets {
std::span<Entry const> front_table();
}

namespace {

int fail(std::string const& line) {
    std::cerr << line << '\n' << std::flush;
    return 1;
}

int run(int argc, char** argv) {
    std::vector<std::string> words(argv, argv + argc);
    auto parsed = shell::parse_args(words, norvo_help::terminal_width());
    if (auto const* exit = std::get_if<shell::ParseExit>(&parsed)) {
        std::cout << exit->out << std::flush;
        std::cerr << exit->err << std::flush;
        return exit->status;
    }
    auto& args = std::get<shell::Args>(parsed);
    auto facts = norvo_platform::Facts::make(args.config_dir);
    if (!facts) {
        return fail(fmt::format("norvo-app: {}", facts.error().message()));
    }
    auto paths = shell::resolve_paths(args, *facts);
    if (!paths) {
        return fail(paths.error());
    }
    if (args.status) {
        return args.status->require_ready ? shell::strict_status(paths->config, std::cout)
                                          : shell::status(paths->config, std::cout);
    }
    return shell::run(std::move(args), std::move(*paths), *facts, norvo_app::assets::front_table());
}

}  // namespace

int main(int argc, char** argv) {
    // Xlib must be told before any thread (GTK's, the desktop helper's) opens a display.
    norvo_eye_x11::init_threads();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return run(argc, argv);
}
