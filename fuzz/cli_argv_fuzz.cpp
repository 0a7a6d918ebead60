// Any argument list either parses into a Cli or ends the program with status 0 (help, version)
// or 2 (a usage error, its text on standard error); the parser never throws or crashes, and the
// same arguments always give the same answer. The input is split at NUL bytes into arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "machine/cli/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view input(reinterpret_cast<char const*>(data), size);
    std::vector<std::string> args{"norvo"};
    if (!input.empty()) {
        std::size_t start = 0;
        for (;;) {
            auto const nul = input.find('\0', start);
            args.emplace_back(input.substr(start, nul - start));
            if (nul == std::string_view::npos) {
                break;
            }
            start = nul + 1;
        }
    }
    auto const first = norvo_machine::cli::parse_command_line(args);
    if (auto const* exit = std::get_if<norvo_machine::cli::ParseExit>(&first)) {
        bool const help_or_version = exit->status == 0 && !exit->out.empty() && exit->err.empty();
        bool const refused = exit->status == 2 && exit->out.empty() && !exit->err.empty();
        if (!help_or_version && !refused) {
            std::abort();
        }
    }
    if (norvo_machine::cli::parse_command_line(args) != first) {
        std::abort();
    }
    return 0;
}
