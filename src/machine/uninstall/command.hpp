#pragma once

#include <expected>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "keystore/key_store.hpp"
#include "lifecycle/systemctl.hpp"
#include "machine/uninstall/plan.hpp"
#include "platform/facts.hpp"
#include "product/product.hpp"

namespace norvo_machine::uninstall {

/// A yes-or-no question at a terminal.
struct Asking {
    std::istream& in;
    std::ostream& err;
    /// Standard input and standard error are both terminals.
    bool interactive = false;
};

/// Writes "{question} [y/N] " on `err` and reads one line: yes exactly for "y" or "yes" after
/// trimming and lowering ASCII letters. Without a terminal it fails with "no terminal to
/// confirm: run {command}".
std::expected<bool, std::string> confirm(Asking& asking, std::string_view question,
                                         std::string_view command);

/// What `norvo uninstall` needs besides the facts.
struct UninstallSetup {
    bool yes = false;
    /// The keychain holding the machine's keys; null when they are kept in files.
    norvo_keystore::KeyStore const* keys = nullptr;
    bool development = false;
    std::filesystem::path root = "/";
    Waiting waiting{};
};

/// Prints the plan, checks it, asks once (unless `yes`), removes and lists what went. Gives 0
/// or 1, or the error the entry prints as "norvo: {}".
std::expected<int, std::string> uninstall_command(
    norvo_platform::Facts const& facts, UninstallSetup const& setup,
    norvo_product::Product const& product, norvo_lifecycle::setup::CommandRunner const& runner,
    std::ostream& out, Asking& asking);

}  // namespace norvo_machine::uninstall
