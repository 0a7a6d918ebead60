#include "machine/entry/sandbox.hpp"

namespace norvo_machine::entry {

std::optional<SandboxExit> sandbox_exit(std::vector<std::string> const& args,
                                        norvo_platform::Os os) {
    if (args.size() < 2 || args[1] != sandbox_word) {
        return std::nullopt;
    }
    if (os != norvo_platform::Os::linux_) {
        return SandboxExit{.status = 125, .err = "norvo: the sandbox helper runs on Linux only\n"};
    }
    return SandboxExit{.status = 125,
                       .err = "norvo: the sandbox helper is not built into this program yet\n"};
}

}  // namespace norvo_machine::entry
