#include "machine/entry/sandbox.hpp"

namespace norvo_machine::entry {

SandboxRoute sandbox_route(std::vector<std::string> const& args, norvo_platform::Os os) {
    if (args.size() < 2 || args[1] != sandbox_word) {
        return SandboxRoute::none;
    }
    return os == norvo_platform::Os::linux_ ? SandboxRoute::helper : SandboxRoute::refuse;
}

}  // namespace norvo_machine::entry
