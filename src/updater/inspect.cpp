/*
 * Prints what is stored about one update request. The request names its journal, and the two are
 * bound to each other before a field of either is shown. The launch record comes last, since it
 * may be absent. Output starts after the last check, so a failure returns an error and leaves no
 * partial report.
 */
#include <fmt/format.h>

#include "updater/commands.hpp"

namespace norvo_updater {

Outcome inspect(Context& context, Inspect const& command) {
    auto fail = [](std::string_view what, norvo_update::UpdateError const& e) {
        return std::unexpected(fmt::format("{}: {}", what, e.message()));
    };
    norvo_update::helper::HelperRequestStore store(command.request, *context.fs);
    auto request = store.read();
    if (!request) {
        return fail("read helper request", request.error());
    }
    auto journal = journal_store(context, request->journal_path).load();
    if (!journal) {
        return fail("read update journal", journal.error());
    }
    if (auto ok = request->validate_against_journal(*journal); !ok) {
        return fail("bind helper request to journal", ok.error());
    }
    // A request that has not been launched has no record, and that is a normal state here. Asking
    // for existence first keeps it apart from a record that exists but can't be read, which is an
    // error.
    auto exists = store.launch_record_exists(request->request_id);
    if (!exists) {
        return fail("check helper launch record", exists.error());
    }
    std::optional<norvo_update::helper::HelperLaunchRecord> record;
    if (*exists) {
        auto read = store.read_launch_record(request->request_id);
        if (!read) {
            return fail("read helper launch record", read.error());
        }
        record = std::move(*read);
    }
    auto& out = *context.out;
    out << fmt::format(
        "request={} transaction={} component={} action={} state={} journal={} "
        "target={}\n",
        request->request_id, request->transaction_id, request->component,
        action_name(request->action), norvo_update::state_name(journal->state),
        display(request->journal_path), display(request->expected_program));
    // A systemd launch stores no declaration path, so its line shows "declaration=none".
    if (record) {
        out << fmt::format("launch_owner={}:{}:{} declaration={} stdout={} stderr={}\n",
                           owner_kind_name(record->owner_kind), scope_name(record->owner_scope),
                           record->owner_id,
                           record->declaration_path ? display(*record->declaration_path) : "none",
                           display(record->stdout_path), display(record->stderr_path));
    }
    out << std::flush;
    return {};
}

}  // namespace norvo_updater
