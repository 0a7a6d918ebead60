#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/dirs.hpp"
#include "platform/exe.hpp"
#include "platform/facts_source.hpp"
#include "platform/fault.hpp"
#include "platform/invoking.hpp"
#include "platform/os.hpp"

namespace norvo_platform {

/// What every program starts from: the folders, the person and the executable. A plain value,
/// never changed once made.
struct Facts {
    Dirs dirs;
    std::string host;  // node name, UTF-8 with invalid bytes replaced
    std::optional<std::filesystem::path> home;
    std::optional<std::uint32_t> uid;  // the effective user id
    std::optional<Exe> exe;            // absent when the system cannot say
    Invoking invoking;
    std::string arch;  // e.g. "x86_64"
    Os os = built_os;

    /// Establishes the facts of this process. `config_dir` is the `--config-dir` folder exactly
    /// as the person wrote it. Reads the environment and asks the system; changes nothing.
    /// Fails with Fault::sudo when root was started by a person (SUDO_USER, DOAS_USER or
    /// PKEXEC_UID) and no `config_dir` is given, and with Fault::no_config_folder when there is
    /// neither a `config_dir` nor a home folder. No other missing fact is a failure.
    static FactsResult<Facts> make(std::optional<std::filesystem::path> config_dir);

    /// The same, from the given source.
    static FactsResult<Facts> make(std::optional<std::filesystem::path> config_dir,
                                   FactsSource const& source);

    bool operator==(Facts const&) const = default;
};

}  // namespace norvo_platform
