/*
 * Turns enum values into the words that `inspect` prints, and opens the journal store with the
 * trust level that fits the caller's rights.
 */
#include "update/journal_store.hpp"
#include "update/trusted_file.hpp"
#include "updater/commands.hpp"

namespace norvo_updater {

// Any action other than `apply` reads as "Recover".
std::string_view action_name(norvo_update::helper::HelperAction action) {
    return action == norvo_update::helper::HelperAction::apply ? "Apply" : "Recover";
}

std::string_view owner_kind_name(norvo_update::OwnerKind kind) {
    using K = norvo_update::OwnerKind;
    // Without a `default`, a compiler can warn when a new kind is left out. The return after the
    // switch covers a value outside the enumerators.
    switch (kind) {
        case K::launch_agent:
            return "LaunchAgent";
        case K::launch_daemon:
            return "LaunchDaemon";
        case K::systemd:
            return "Systemd";
        case K::scm:
            return "Scm";
        case K::task_scheduler:
            return "TaskScheduler";
        case K::package_manager:
            return "PackageManager";
        case K::portable:
            return "Portable";
    }
    return "Portable";
}

std::string_view scope_name(norvo_update::InstallationScope scope) {
    return scope == norvo_update::InstallationScope::user ? "User" : "System";
}

// As root the journal must pass the `owner` trust level; otherwise `any` is enough. Opening
// journals through here keeps that choice the same for each command.
norvo_update::JournalStore journal_store(Context const& context,
                                         std::filesystem::path const& journal_path) {
    return norvo_update::JournalStore(
        journal_path, *context.fs,
        context.as_root ? norvo_update::JournalTrust::owner : norvo_update::JournalTrust::any);
}

}  // namespace norvo_updater
