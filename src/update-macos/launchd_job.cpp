/*
 * Turns a launchd scope, a label and an operation into the words that follow launchctl, and reads
 * a reported job state as running or stopped. It starts no process itself. mutation_args validates
 * the label before it builds a target, and bad input comes back as an error sentence.
 */
#include "update-macos/launchd_job.hpp"

#include <fmt/format.h>

#include "update/path_segment.hpp"

namespace norvo_update_macos {

std::string LaunchdScope::domain() const {
    return kind == Kind::system ? "system" : fmt::format("gui/{}", uid);
}

std::string LaunchdScope::target(std::string_view label) const {
    return domain() + "/" + std::string(label);
}

Text validate_label(std::string_view label) {
    // A "/" would add another part to a target such as gui/501/example.norvo.app, and a leading
    // "-" could be read as an option.
    if (label.empty() || label[0] == '-' || label.find('/') != std::string_view::npos ||
        norvo_update::has_control(label)) {
        return std::unexpected(
            std::string("launchd label must be non-empty, relative, and control-free"));
    }
    return {};
}

std::expected<std::vector<std::string>, std::string> mutation_args(
    LaunchdScope const& scope, LaunchdOperation operation, std::string_view label,
    std::optional<std::string_view> plist_path) {
    if (auto ok = validate_label(label); !ok) {
        return std::unexpected(ok.error());
    }
    auto target = scope.target(label);
    switch (operation) {
        case LaunchdOperation::bootstrap:
            // bootstrap names the domain and a file, not a target, because it is what makes the
            // job known to launchd. The other operations ignore plist_path.
            if (!plist_path) {
                return std::unexpected(std::string("launchd bootstrap requires a plist path"));
            }
            if (plist_path->empty() || norvo_update::has_control(*plist_path)) {
                return std::unexpected(
                    std::string("launchd plist path must be non-empty and control-free"));
            }
            return std::vector<std::string>{"bootstrap", scope.domain(), std::string(*plist_path)};
        case LaunchdOperation::bootout:
            return std::vector<std::string>{"bootout", target};
        case LaunchdOperation::enable:
            return std::vector<std::string>{"enable", target};
        case LaunchdOperation::disable:
            return std::vector<std::string>{"disable", target};
        case LaunchdOperation::kickstart:
            return std::vector<std::string>{"kickstart", "-k", target};
    }
    // Reached only by a value that is none of the enumerators, for instance from a cast.
    return std::unexpected(std::string("unknown launchd operation"));
}

std::expected<bool, std::string> LaunchdJobEvidence::running() const {
    if (state == "running" || state == "launching" || state == "spawn throttle") {
        return true;
    }
    // A stopped state that still carries a pid contradicts itself, so "exited" with pid 42 is an
    // error, not false.
    if ((state == "exited" || state == "waiting" || state == "not running") && !pid) {
        return false;
    }
    return std::unexpected(fmt::format("unsupported launchd state {}", state));
}

}  // namespace norvo_update_macos
