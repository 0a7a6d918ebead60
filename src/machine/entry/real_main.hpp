#pragma once

#include <chrono>
#include <functional>

#include "keystore/key_store.hpp"
#include "machine/cli/records.hpp"
#include "machine/config/environment.hpp"
#include "machine/entry/bodies.hpp"
#include "machine/entry/console.hpp"
#include "machine/entry/control_client.hpp"
#include "machine/entry/failure.hpp"
#include "machine/entry/key_place.hpp"
#include "platform/facts_source.hpp"

namespace norvo_machine::entry {

/// What a run of the program works with, given apart so that tests can replace each part.
struct Surroundings {
    norvo_platform::FactsSource const& facts_source;
    config::Environment const& environment;
    Console& console;
    std::function<std::chrono::system_clock::time_point()> now;
    /// The keychain store behind its time bound; asked for only when the keys live there.
    std::function<norvo_keystore::KeyStorePtr()> open_keychain;
    OnTrial on_trial;
    ControlConnector const& control;
    Bodies& bodies;
};

/// The commands the terms gate applies to, by their number in `Command` (key 0 to run 14):
/// all but `service`, `update`, `uninstall` and `run`.
inline constexpr unsigned gated_commands = 0x1D7F;

/// Runs the parsed command line: names the folders, refuses `run --isolated` without a
/// separate config folder, applies the terms gate, loads the identity keys where the command
/// needs them and carries out or hands on the command. No command means `setup` with no
/// options. Returns the command's status, or its failure.
Status real_main(cli::Cli const& cli, Surroundings& surroundings);

}  // namespace norvo_machine::entry
