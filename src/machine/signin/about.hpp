#pragma once

#include <optional>
#include <string>

#include "platform/dirs.hpp"

namespace norvo_machine::signin {

/// The machine as the account shows it, sent with the code.
struct About {
    std::string name;
    std::string os;
    std::string arch;
    std::string agreement_version;            // decimal digits, always a JSON string
    std::optional<std::string> install_code;  // only when metrics are allowed

    /// The description for `name`. `metrics` and `install_code` are the `machine.json`
    /// values; NORVO_NO_METRICS and then DO_NOT_TRACK, read through `env`, opt metrics out when
    /// set to valid UTF-8 that is neither empty nor "0".
    static About of(std::string name, std::optional<bool> metrics,
                    std::optional<std::string> const& install_code,
                    norvo_platform::EnvLookup const& env);

    bool operator==(About const&) const = default;
};

/// The process environment, as About::of reads it.
norvo_platform::EnvLookup process_env();

}  // namespace norvo_machine::signin
