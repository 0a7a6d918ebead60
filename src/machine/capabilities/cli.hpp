#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "machine/capabilities/capabilities.hpp"
#include "machine/capabilities/listing.hpp"

/// `norvo capability`: list the declared tools, add a manifest, approve and revoke, at the
/// computer itself.
namespace norvo_machine::capabilities::cli {

struct List {
    bool json = false;
};

struct Add {
    std::filesystem::path file;
};

struct Approve {
    std::string name;
};

struct Revoke {
    std::string name;
};

using CapabilityCommand = std::variant<List, Add, Approve, Revoke>;

/// Asks the person a yes/no question after showing `text`.
using Ask = std::function<std::expected<bool, std::string>(std::string const& text)>;

/// The question at the terminal: refuses without a terminal on standard input and standard
/// error ("approving needs a person at a terminal: run it in one"), writes "{text}Approve?
/// [y/N] " on standard error and takes "y" or "yes" in any case as yes.
std::expected<bool, std::string> terminal(std::string const& text);

/// The folder made canonical, or unchanged when it cannot be.
std::filesystem::path resolved(std::filesystem::path const& folder);

/// The capabilities of `folder` with the user's canonical home folder ("/" without one).
std::shared_ptr<Capabilities> open(std::filesystem::path const& folder, LockKeyPtr key);

/// The listing of the resolved folder.
listing::Listing list(std::filesystem::path const& folder, LockKeyPtr key);

/// The text the owner reads before approving one tool.
std::string shown(std::filesystem::path const& folder, Review const& review);

/// Copies a folder tree, refusing symbolic links.
std::expected<void, std::string> copy_tree(std::filesystem::path const& from,
                                           std::filesystem::path const& to);

/// Runs one subcommand, printing on `out` and asking through `ask`.
std::expected<void, std::string> command(std::filesystem::path const& folder, LockKeyPtr key,
                                         CapabilityCommand const& cmd, std::ostream& out,
                                         Ask const& ask);

/// The same on standard output with the terminal's question.
std::expected<void, std::string> command(std::filesystem::path const& folder, LockKeyPtr key,
                                         CapabilityCommand const& cmd);

}  // namespace norvo_machine::capabilities::cli
