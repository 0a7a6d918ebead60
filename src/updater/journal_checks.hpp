#pragma once

#include <filesystem>

#include "update/helper_documents.hpp"
#include "update/journal.hpp"

namespace norvo_updater {

/// The updater helper the journal records, checked against the installation it belongs to:
/// `Journal` "journal has no installation context for updater lookup", "journal has no
/// installation snapshot for updater lookup", "journal has no stable updater path", "journal
/// has no live or generation path for updater lookup"; `Helper` "live target path is outside
/// the installation root"; or the identity's and the path rules' own errors.
norvo_update::UpdateResult<std::filesystem::path> helper_from_journal(
    norvo_update::UpdateJournal const& journal);

}  // namespace norvo_updater
