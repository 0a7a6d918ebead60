/*
 * Finds the updater helper from the journal and returns its path once it agrees with the
 * installation. Each optional part is tested before it is dereferenced, and the root check runs
 * before the path rules, which take the target as their reference.
 */
#include "updater/journal_checks.hpp"

#include "update/helper_paths.hpp"

namespace norvo_updater {

using norvo_update::UpdateError;

norvo_update::UpdateResult<std::filesystem::path> helper_from_journal(
    norvo_update::UpdateJournal const& journal) {
    if (!journal.context) {
        return std::unexpected(
            UpdateError::journal("journal has no installation context for updater lookup"));
    }
    auto const& context = *journal.context;
    if (!context.installation) {
        return std::unexpected(
            UpdateError::journal("journal has no installation snapshot for updater lookup"));
    }
    if (!context.updater_path) {
        return std::unexpected(UpdateError::journal("journal has no stable updater path"));
    }
    // The live path wins when both are set; the generation path is the fallback.
    auto const target = journal.live_path ? journal.live_path : journal.generation_path;
    if (!target) {
        return std::unexpected(
            UpdateError::journal("journal has no live or generation path for updater lookup"));
    }
    auto identity = NORVO_TRY(context.installation->identity(context));
    NORVO_TRY(identity.validate());
    // The target comes from the journal too, so it must lie under the root before the helper is
    // checked against it.
    if (!norvo_update::inside_root(*target, identity.root)) {
        return std::unexpected(
            UpdateError::helper("live target path is outside the installation root"));
    }
    NORVO_TRY(norvo_update::helper::HelperLocator::validate_path(*context.updater_path, *target));
    return *context.updater_path;
}

}  // namespace norvo_updater
