#include "update/helper_documents.hpp"

#include <fmt/format.h>

#include "update/helper_paths.hpp"
#include "update/path_codec.hpp"
#include "update/path_segment.hpp"

namespace norvo_update::helper {

namespace {

std::unexpected<UpdateError> refuse(std::string text) {
    return std::unexpected(UpdateError::helper(std::move(text)));
}

bool starts_at_root(std::filesystem::path const& p) {
    return !p.native().empty() && p.native()[0] == '/';
}

UpdateResult<void> ids(std::string_view request_id, std::string_view transaction_id) {
    NORVO_TRY(validate_segment("request_id", request_id));
    return validate_segment("transaction_id", transaction_id);
}

}  // namespace

bool operator==(GenerationHelperActivation const& a, GenerationHelperActivation const& b) {
    return same_path(a.generation_path, b.generation_path) &&
           same_path(a.active_pointer_path, b.active_pointer_path) && a.pointer == b.pointer &&
           a.previous_pointer == b.previous_pointer && a.health_check == b.health_check;
}

bool operator==(HelperRequest const& a, HelperRequest const& b) {
    return a.schema_version == b.schema_version && a.protocol == b.protocol &&
           a.request_id == b.request_id && a.transaction_id == b.transaction_id &&
           a.component == b.component && a.action == b.action &&
           same_path(a.journal_path, b.journal_path) &&
           same_path(a.expected_program, b.expected_program) &&
           same_path(a.backup_path, b.backup_path) && a.generation == b.generation &&
           same_path(a.reconcile_lock_path, b.reconcile_lock_path) &&
           a.controller_pid == b.controller_pid && a.created_at_unix == b.created_at_unix;
}

UpdateResult<void> GenerationHelperActivation::validate() const {
    for (auto [name, path] :
         {std::pair<char const*, std::filesystem::path const*>{"generation_path", &generation_path},
          {"active_pointer_path", &active_pointer_path}}) {
        if (!starts_at_root(*path) || has_control(path->native()) || has_parent_component(*path)) {
            return refuse(fmt::format(
                "generation {} must be absolute, traversal-free, and control-free", name));
        }
    }
    NORVO_TRY(pointer.validate());
    if (previous_pointer) {
        NORVO_TRY(previous_pointer->validate());
    }
    if (health_check) {
        NORVO_TRY(health_check->validate());
    }
    return {};
}

UpdateResult<void> HelperRequest::validate() const {
    if (schema_version != helper::schema_version) {
        return refuse(fmt::format("unsupported helper request schema {}", schema_version));
    }
    if (protocol != helper::protocol) {
        return refuse(fmt::format("unsupported helper protocol `{}`", protocol));
    }
    NORVO_TRY(validate_segment("request_id", request_id));
    NORVO_TRY(validate_segment("transaction_id", transaction_id));
    NORVO_TRY(validate_segment("component", component));
    std::pair<char const*, std::filesystem::path const*> const paths[] = {
        {"journal_path", &journal_path},
        {"expected_program", &expected_program},
        {"backup_path", &backup_path},
        {"reconcile_lock_path", &reconcile_lock_path}};
    for (auto [name, path] : paths) {
        if (!starts_at_root(*path)) {
            return refuse(fmt::format("{} must be an absolute path", name));
        }
    }
    for (auto [name, path] : paths) {
        NORVO_TRY(reject_parent_components(name, *path));
    }
    if (controller_pid == 0) {
        return refuse("controller_pid must be greater than zero");
    }
    if (created_at_unix == 0) {
        return refuse("created_at_unix must be greater than zero");
    }
    if (generation) {
        NORVO_TRY(generation->validate());
    }
    return {};
}

UpdateResult<void> HelperRequest::validate_against_journal(UpdateJournal const& journal) const {
    NORVO_TRY(validate());
    if (journal.schema_version != 1) {
        return refuse("journal schema does not match the helper contract");
    }
    if (transaction_id != journal.transaction_id) {
        return refuse("request transaction_id does not match the journal");
    }
    if (component != journal.component) {
        return refuse("request component does not match the journal");
    }
    if (!journal.context || !journal.context->reconcile_lock_path) {
        return refuse("journal has no canonical reconcile lock path for helper validation");
    }
    if (!same_path(reconcile_lock_path, *journal.context->reconcile_lock_path)) {
        return refuse("request reconcile_lock_path does not match the journal");
    }
    if (journal.live_path && !same_path(expected_program, *journal.live_path)) {
        return refuse("request expected_program does not match the journal live path");
    }
    if (journal.backup_path && !same_path(backup_path, *journal.backup_path)) {
        return refuse("request backup_path does not match the journal backup path");
    }
    if (!generation) {
        if (journal.generation_path || journal.active_pointer_path) {
            return refuse("single-file request cannot target a generation journal");
        }
    } else {
        auto const& g = *generation;
        if (!journal.generation_path) {
            return refuse("generation request requires a journal generation_path");
        }
        if (!same_path(g.generation_path, *journal.generation_path)) {
            return refuse("request generation_path does not match the journal");
        }
        if (!journal.active_pointer_path) {
            return refuse("generation request requires a journal active_pointer_path");
        }
        if (!same_path(g.active_pointer_path, *journal.active_pointer_path)) {
            return refuse("request active_pointer_path does not match the journal");
        }
        if (g.previous_pointer != journal.previous_active_pointer) {
            return refuse("request previous generation pointer does not match the journal");
        }
        if (g.health_check != journal.generation_health_check) {
            return refuse("request generation health check does not match the journal");
        }
        if (g.pointer.component != journal.component || g.pointer.version != journal.new_version) {
            return refuse(
                "request generation pointer does not match the journal component/version");
        }
    }
    if (!journal.context->installation) {
        return refuse("journal has no installation snapshot for helper validation");
    }
    auto identity = NORVO_TRY(journal.context->installation->identity(*journal.context));
    if (!inside_root(expected_program, identity.root)) {
        return refuse("expected_program is outside the journal installation root");
    }
    return {};
}

UpdateResult<void> HelperResult::validate() const {
    if (schema_version != helper::schema_version) {
        return refuse(fmt::format("unsupported helper result schema {}", schema_version));
    }
    if (protocol != helper::protocol) {
        return refuse(fmt::format("unsupported helper result protocol `{}`", protocol));
    }
    NORVO_TRY(ids(request_id, transaction_id));
    if (error && (error->size() > max_result_error_bytes || has_control(*error))) {
        return refuse("helper result error must be printable and at most 8192 bytes");
    }
    if (completed_at_unix == 0) {
        return refuse("completed_at_unix must be greater than zero");
    }
    return {};
}

UpdateResult<void> HelperClaim::validate() const {
    if (schema_version != helper::schema_version) {
        return refuse(fmt::format("unsupported helper claim schema {}", schema_version));
    }
    if (protocol != helper::protocol) {
        return refuse(fmt::format("unsupported helper claim protocol `{}`", protocol));
    }
    NORVO_TRY(ids(request_id, transaction_id));
    if (claimer_pid == 0) {
        return refuse("claimer_pid must be greater than zero");
    }
    if (claimed_at_unix == 0) {
        return refuse("claimed_at_unix must be greater than zero");
    }
    return {};
}

UpdateResult<void> HelperClaim::validate_against_request(HelperRequest const& request) const {
    NORVO_TRY(validate());
    if (request_id != request.request_id) {
        return refuse("claim request_id does not match the claimed request");
    }
    if (transaction_id != request.transaction_id) {
        return refuse("claim transaction_id does not match the claimed request");
    }
    return {};
}

UpdateResult<void> HelperLaunchRecord::validate() const {
    if (schema_version != helper::schema_version) {
        return refuse(fmt::format("unsupported helper launch record schema {}", schema_version));
    }
    if (protocol != helper::protocol) {
        return refuse(fmt::format("unsupported helper launch record protocol `{}`", protocol));
    }
    NORVO_TRY(ids(request_id, transaction_id));
    if (owner_id.empty() || has_control(owner_id)) {
        return refuse("helper launch owner_id must be non-empty and control-free");
    }
    if (owner_kind != OwnerKind::launch_agent && owner_kind != OwnerKind::launch_daemon &&
        owner_kind != OwnerKind::systemd && owner_kind != OwnerKind::task_scheduler) {
        return refuse("helper launch record has an unsupported native owner kind");
    }
    for (auto [name, path] :
         {std::pair<char const*, std::filesystem::path const*>{"stdout_path", &stdout_path},
          {"stderr_path", &stderr_path}}) {
        if (!validate_store_path(*path)) {
            return refuse(fmt::format("helper launch {} must be absolute and safe", name));
        }
    }
    if (declaration_path && !validate_store_path(*declaration_path)) {
        return refuse("helper launch declaration_path must be absolute and safe");
    }
    if (launched_at_unix == 0) {
        return refuse("helper launch launched_at_unix must be greater than zero");
    }
    return {};
}

UpdateResult<void> HelperLaunchRecord::validate_against_request(
    HelperRequest const& request) const {
    NORVO_TRY(validate());
    if (request_id != request.request_id) {
        return refuse("helper launch record request_id does not match request");
    }
    if (transaction_id != request.transaction_id) {
        return refuse("helper launch record transaction_id does not match request");
    }
    return {};
}

template <class T>
UpdateResult<std::string> serialise(T const& document) {
    std::string out;
    norvo_json::Writer w(out, norvo_json::Style::pretty);
    norvo_json::Codec<T>::write(w, document);
    if (w.invalid_utf8_field()) {
        return std::unexpected(
            UpdateError::from_json(norvo_json::custom("path contains invalid UTF-8 characters")));
    }
    return out;
}

template <class T>
UpdateResult<T> parse_document(std::string_view text) {
    auto r = norvo_json::decode<T>(text);
    if (!r) {
        return std::unexpected(UpdateError::from_json(std::move(r).error()));
    }
    return std::move(*r);
}

template UpdateResult<std::string> serialise(HelperRequest const&);
template UpdateResult<std::string> serialise(HelperResult const&);
template UpdateResult<std::string> serialise(HelperClaim const&);
template UpdateResult<std::string> serialise(HelperLaunchRecord const&);
template UpdateResult<HelperRequest> parse_document(std::string_view);
template UpdateResult<HelperResult> parse_document(std::string_view);
template UpdateResult<HelperClaim> parse_document(std::string_view);
template UpdateResult<HelperLaunchRecord> parse_document(std::string_view);

}  // namespace norvo_update::helper

namespace norvo_json {

using namespace norvo_update;
using namespace norvo_update::helper;
using norvo_update::detail::put;

namespace {

constexpr std::string_view action_words[] = {"apply", "recover"};
constexpr std::string_view outcome_words[] = {"succeeded", "failed", "needs_manual_recovery"};

Result<ObjectReader> strict(boost::json::value const& v, std::string_view name,
                            std::span<std::string_view const> fields) {
    return ObjectReader::open_record(v, name, fields, Unknown::refuse);
}

}  // namespace

Result<HelperAction> Codec<HelperAction>::read(boost::json::value const& v) {
    return static_cast<HelperAction>(NORVO_TRY(read_variant(v, action_words)));
}

void Codec<HelperAction>::write(Writer& w, HelperAction const& a) {
    w.string(action_words[static_cast<std::size_t>(a)]);
}

Result<HelperOutcome> Codec<HelperOutcome>::read(boost::json::value const& v) {
    return static_cast<HelperOutcome>(NORVO_TRY(read_variant(v, outcome_words)));
}

void Codec<HelperOutcome>::write(Writer& w, HelperOutcome const& o) {
    w.string(outcome_words[static_cast<std::size_t>(o)]);
}

Result<GenerationHelperActivation> Codec<GenerationHelperActivation>::read(
    boost::json::value const& v) {
    static constexpr std::string_view fields[] = {"generation_path", "active_pointer_path",
                                                  "pointer", "previous_pointer", "health_check"};
    auto r = NORVO_TRY(strict(v, "struct GenerationHelperActivation", fields));
    GenerationHelperActivation g;
    g.generation_path = NORVO_TRY(r.required<std::filesystem::path>("generation_path"));
    g.active_pointer_path = NORVO_TRY(r.required<std::filesystem::path>("active_pointer_path"));
    // The records inside keep their own reading rules: unknown keys skipped.
    g.pointer = NORVO_TRY(r.required<ActiveGenerationPointer>("pointer"));
    g.previous_pointer = NORVO_TRY(r.optional<ActiveGenerationPointer>("previous_pointer"));
    g.health_check = NORVO_TRY(r.optional<GenerationHealthCheck>("health_check"));
    return g;
}

void Codec<GenerationHelperActivation>::write(Writer& w, GenerationHelperActivation const& g) {
    w.begin_object();
    put(w, "generation_path", g.generation_path);
    put(w, "active_pointer_path", g.active_pointer_path);
    put(w, "pointer", g.pointer);
    put(w, "previous_pointer", g.previous_pointer);
    put(w, "health_check", g.health_check);
    w.end_object();
}

Result<HelperRequest> Codec<HelperRequest>::read(boost::json::value const& v) {
    static constexpr std::string_view fields[] = {
        "schema_version", "protocol",   "request_id",          "transaction_id",
        "component",      "action",     "journal_path",        "expected_program",
        "backup_path",    "generation", "reconcile_lock_path", "controller_pid",
        "created_at_unix"};
    auto r = NORVO_TRY(strict(v, "struct HelperRequest", fields));
    HelperRequest q;
    q.schema_version = NORVO_TRY(r.required<std::uint32_t>("schema_version"));
    q.protocol = NORVO_TRY(r.required<std::string>("protocol"));
    q.request_id = NORVO_TRY(r.required<std::string>("request_id"));
    q.transaction_id = NORVO_TRY(r.required<std::string>("transaction_id"));
    q.component = NORVO_TRY(r.required<std::string>("component"));
    q.action = NORVO_TRY(r.required<HelperAction>("action"));
    q.journal_path = NORVO_TRY(r.required<std::filesystem::path>("journal_path"));
    q.expected_program = NORVO_TRY(r.required<std::filesystem::path>("expected_program"));
    q.backup_path = NORVO_TRY(r.required<std::filesystem::path>("backup_path"));
    q.generation = NORVO_TRY(r.optional<GenerationHelperActivation>("generation"));
    q.reconcile_lock_path = NORVO_TRY(r.required<std::filesystem::path>("reconcile_lock_path"));
    q.controller_pid = NORVO_TRY(r.required<std::uint32_t>("controller_pid"));
    q.created_at_unix = NORVO_TRY(r.required<std::uint64_t>("created_at_unix"));
    return q;
}

void Codec<HelperRequest>::write(Writer& w, HelperRequest const& q) {
    w.begin_object();
    put(w, "schema_version", q.schema_version);
    put(w, "protocol", q.protocol);
    put(w, "request_id", q.request_id);
    put(w, "transaction_id", q.transaction_id);
    put(w, "component", q.component);
    put(w, "action", q.action);
    put(w, "journal_path", q.journal_path);
    put(w, "expected_program", q.expected_program);
    put(w, "backup_path", q.backup_path);
    put(w, "generation", q.generation);
    put(w, "reconcile_lock_path", q.reconcile_lock_path);
    put(w, "controller_pid", q.controller_pid);
    put(w, "created_at_unix", q.created_at_unix);
    w.end_object();
}

Result<HelperResult> Codec<HelperResult>::read(boost::json::value const& v) {
    static constexpr std::string_view fields[] = {
        "schema_version", "protocol",    "request_id", "transaction_id",
        "outcome",        "final_state", "error",      "completed_at_unix"};
    auto r = NORVO_TRY(strict(v, "struct HelperResult", fields));
    HelperResult x;
    x.schema_version = NORVO_TRY(r.required<std::uint32_t>("schema_version"));
    x.protocol = NORVO_TRY(r.required<std::string>("protocol"));
    x.request_id = NORVO_TRY(r.required<std::string>("request_id"));
    x.transaction_id = NORVO_TRY(r.required<std::string>("transaction_id"));
    x.outcome = NORVO_TRY(r.required<HelperOutcome>("outcome"));
    x.final_state = NORVO_TRY(r.optional<TransactionState>("final_state"));
    x.error = NORVO_TRY(r.optional<std::string>("error"));
    x.completed_at_unix = NORVO_TRY(r.required<std::uint64_t>("completed_at_unix"));
    return x;
}

void Codec<HelperResult>::write(Writer& w, HelperResult const& x) {
    w.begin_object();
    put(w, "schema_version", x.schema_version);
    put(w, "protocol", x.protocol);
    put(w, "request_id", x.request_id);
    put(w, "transaction_id", x.transaction_id);
    put(w, "outcome", x.outcome);
    put(w, "final_state", x.final_state);
    put(w, "error", x.error);
    put(w, "completed_at_unix", x.completed_at_unix);
    w.end_object();
}

Result<HelperClaim> Codec<HelperClaim>::read(boost::json::value const& v) {
    static constexpr std::string_view fields[] = {"schema_version", "protocol",
                                                  "request_id",     "transaction_id",
                                                  "claimer_pid",    "claimed_at_unix"};
    auto r = NORVO_TRY(strict(v, "struct HelperClaim", fields));
    HelperClaim c;
    c.schema_version = NORVO_TRY(r.required<std::uint32_t>("schema_version"));
    c.protocol = NORVO_TRY(r.required<std::string>("protocol"));
    c.request_id = NORVO_TRY(r.required<std::string>("request_id"));
    c.transaction_id = NORVO_TRY(r.required<std::string>("transaction_id"));
    c.claimer_pid = NORVO_TRY(r.required<std::uint32_t>("claimer_pid"));
    c.claimed_at_unix = NORVO_TRY(r.required<std::uint64_t>("claimed_at_unix"));
    return c;
}

void Codec<HelperClaim>::write(Writer& w, HelperClaim const& c) {
    w.begin_object();
    put(w, "schema_version", c.schema_version);
    put(w, "protocol", c.protocol);
    put(w, "request_id", c.request_id);
    put(w, "transaction_id", c.transaction_id);
    put(w, "claimer_pid", c.claimer_pid);
    put(w, "claimed_at_unix", c.claimed_at_unix);
    w.end_object();
}

Result<HelperLaunchRecord> Codec<HelperLaunchRecord>::read(boost::json::value const& v) {
    static constexpr std::string_view fields[] = {
        "schema_version", "protocol",    "request_id",      "transaction_id",
        "owner_kind",     "owner_scope", "owner_id",        "declaration_path",
        "stdout_path",    "stderr_path", "launched_at_unix"};
    auto r = NORVO_TRY(strict(v, "struct HelperLaunchRecord", fields));
    HelperLaunchRecord l;
    l.schema_version = NORVO_TRY(r.required<std::uint32_t>("schema_version"));
    l.protocol = NORVO_TRY(r.required<std::string>("protocol"));
    l.request_id = NORVO_TRY(r.required<std::string>("request_id"));
    l.transaction_id = NORVO_TRY(r.required<std::string>("transaction_id"));
    l.owner_kind = NORVO_TRY(r.required<OwnerKind>("owner_kind"));
    l.owner_scope = NORVO_TRY(r.required<InstallationScope>("owner_scope"));
    l.owner_id = NORVO_TRY(r.required<std::string>("owner_id"));
    l.declaration_path = NORVO_TRY(r.optional<std::filesystem::path>("declaration_path"));
    l.stdout_path = NORVO_TRY(r.required<std::filesystem::path>("stdout_path"));
    l.stderr_path = NORVO_TRY(r.required<std::filesystem::path>("stderr_path"));
    l.launched_at_unix = NORVO_TRY(r.required<std::uint64_t>("launched_at_unix"));
    return l;
}

void Codec<HelperLaunchRecord>::write(Writer& w, HelperLaunchRecord const& l) {
    w.begin_object();
    put(w, "schema_version", l.schema_version);
    put(w, "protocol", l.protocol);
    put(w, "request_id", l.request_id);
    put(w, "transaction_id", l.transaction_id);
    put(w, "owner_kind", l.owner_kind);
    put(w, "owner_scope", l.owner_scope);
    put(w, "owner_id", l.owner_id);
    put(w, "declaration_path", l.declaration_path);
    put(w, "stdout_path", l.stdout_path);
    put(w, "stderr_path", l.stderr_path);
    put(w, "launched_at_unix", l.launched_at_unix);
    w.end_object();
}

}  // namespace norvo_json
