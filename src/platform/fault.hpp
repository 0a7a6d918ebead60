#pragma once

#include <expected>
#include <string>

namespace norvo_platform {

enum class FaultKind {
    sudo,              // root, started by a person through sudo, doas or pkexec
    no_config_folder,  // neither --config-dir nor a home folder
};

/// Why the platform facts could not be established. The text tells the person what to do.
struct Fault {
    FaultKind kind = FaultKind::no_config_folder;
    std::string invoking{};  // the invoking user's name as found; set for FaultKind::sudo

    static Fault sudo(std::string invoking);
    static Fault no_config_folder();

    /// "started with sudo by {invoking}, so root's folders would be used: ..." or
    /// "no config folder on this system: pass --config-dir".
    std::string message() const;
    /// The variant's name and, for `sudo`, its field: `Sudo { invoking: "alice" }`.
    std::string debug() const;

    bool operator==(Fault const&) const = default;
};

template <class T>
using FactsResult = std::expected<T, Fault>;

}  // namespace norvo_platform
