#pragma once

#include <expected>
#include <string>
#include <vector>

#include "update/helper_documents.hpp"
#include "update/helper_request_store.hpp"
#include "update/journal_store.hpp"
#include "updater/cli.hpp"
#include "updater/context.hpp"
#include "updater/files.hpp"

/// The five commands of `norvo-updater`, and the program around them.
namespace norvo_updater {

/// Prints the request, its journal's state and its launch owner; changes nothing.
Outcome inspect(Context& context, Inspect const& command);
/// Starts the one-shot job that runs `run` on the request, its launch record published first.
Outcome launch(Context& context, Launch const& command);
/// Claims the request, applies or recovers the update, publishes the result and removes the
/// job it was started from.
Outcome run(Context& context, Run const& command);
/// Removes the job of a helper that died before activation, once that is proven.
Outcome cleanup(Context& context, Cleanup const& command);
/// Returns such a helper's claim, so that the request can be launched again.
Outcome requeue(Context& context, Requeue const& command);

/// The whole program: parses `argv` (the program name first), starts logging, runs the
/// command and prints its error. The process's exit status: 0, 1 for a failed command, 2 for
/// a usage error.
int main(std::vector<std::string> const& argv, Context& context);

/// The journal store a command reads through: as root, only a trusted file.
norvo_update::JournalStore journal_store(Context const& context,
                                         std::filesystem::path const& journal_path);

/// A run's error as its result carries it: control characters removed, cut after 2,048
/// characters.
std::string result_error(std::string_view text);

/// The operator's name of an action ("Apply", "Recover").
std::string_view action_name(norvo_update::helper::HelperAction action);
/// "LaunchAgent", "Systemd", ...; "User", "System".
std::string_view owner_kind_name(norvo_update::OwnerKind kind);
std::string_view scope_name(norvo_update::InstallationScope scope);

}  // namespace norvo_updater
