#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "machine/agents/look.hpp"
#include "machine/agents/probe.hpp"

namespace norvo_machine::agents {

/// The cache of the last look, shared by whoever holds a copy. Its lock is held only to read or
/// replace the stored look, never while probing.
class Agents {
public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    /// What a refresh runs; every member has a default for the live service.
    struct Options {
        /// Runs the login-shell probe (empty: `shell_probe` with `ProbeOptions::defaults`).
        std::function<std::optional<Probe>()> probe{};
        /// The home folder the look searches under (none: only the search path).
        std::optional<std::filesystem::path> home{};
        Now now{};  // empty: the steady clock
    };

    explicit Agents(Options options);

    /// The cached look when it is less than 60 s old (or the clock went backwards), else a
    /// refresh. Blocks for as long as a probe and a look take.
    FoundPtr found() const;

    /// The cached look, whatever its age; nothing before the first.
    FoundPtr cached() const;

    /// Probes and looks, stores the result with the current time and returns it.
    FoundPtr refresh() const;

    /// A look stored as if just made. Tests only.
    void store_for_test(Found found) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace norvo_machine::agents
