#include "machine/service/installed_app.hpp"

#include "platform/sys_host.hpp"

namespace norvo_machine::service {

std::optional<std::filesystem::path> installed_app(norvo_platform::Facts const& facts) {
    if (facts.os != norvo_platform::Os::linux_ || !facts.exe) {
        return std::nullopt;
    }
    auto beside = facts.exe->resolved.parent_path() / "norvo-app";
    // A link to the app names the program it leads to; an app not (yet) installed names the
    // place it would have, which no running process shows.
    if (auto real = norvo_platform::sys::realpath(beside)) {
        return std::move(*real);
    }
    return beside;
}

}  // namespace norvo_machine::service
