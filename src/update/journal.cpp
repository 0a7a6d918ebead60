/*
 * Defines which update journals are acceptable and how they are turned into JSON and back. A
 * journal may hold a context, and the context may hold an installation snapshot; validation walks
 * down the same nesting and stops at the first failure. The builders return a context or journal
 * only after checking the context in it. The codecs deal with the JSON shape alone and do not call
 * `validate`, so a journal that was just read still has to be validated before its values are
 * relied on.
 */
#include "update/journal.hpp"

#include <fmt/format.h>

#include "update/path_codec.hpp"
#include "update/path_segment.hpp"

namespace norvo_update {

namespace {

// Turns the error of `validate_segment` into an `UpdateError`, so that the validators below can
// pass it up with `NORVO_TRY`.
UpdateResult<void> segment(std::string_view name, std::string_view value) {
    if (auto ok = validate_segment(name, value); !ok) {
        return std::unexpected(UpdateError(ok.error()));
    }
    return {};
}

// Looks at the path's text as stored: empty, relative or holding a control character fails. A ".."
// component passes, so callers that must forbid it also ask `has_parent_component`.
bool absolute_control_free(std::filesystem::path const& p) {
    auto const& s = p.native();
    return !s.empty() && s[0] == '/' && !has_control(s);
}

std::unexpected<UpdateError> journal_error(std::string text) {
    return std::unexpected(UpdateError::journal(std::move(text)));
}

}  // namespace

// The name only goes into the message. "/opt/../etc" is refused although it is absolute, because
// the ".." could lead out of the folder the path seems to lie in.
UpdateResult<void> validate_journal_path(std::string_view name, std::filesystem::path const& path) {
    if (!absolute_control_free(path) || has_parent_component(path)) {
        return journal_error(
            fmt::format("journal {} must be absolute, traversal-free, and control-free", name));
    }
    return {};
}

// Compares whole components and not characters: "/opt/app/bin" is inside "/opt/app", while
// "/opt/app2" is not, although its text starts the same way. A path counts as inside itself.
bool inside_root(std::filesystem::path const& inner, std::filesystem::path const& root) {
    // With ".." allowed, "/opt/app/../other" would match the root "/opt/app" component by
    // component and still lead outside it.
    if (!inner.is_absolute() || !root.is_absolute() || has_parent_component(inner) ||
        has_parent_component(root)) {
        return false;
    }
    auto a = path_components(inner);
    auto b = path_components(root);
    // The size test must come first: `std::equal` takes its length from `b` and would read past
    // the end of a shorter `a`.
    return b.size() <= a.size() && std::equal(b.begin(), b.end(), a.begin());
}

UpdateResult<void> InstallationIdentity::validate() const {
    // Pairs each field with the name used in the message; the order of this table decides which of
    // several blank fields is reported. A new mandatory text field needs a row here.
    std::pair<char const*, std::string const*> const fields[] = {
        {"installation_id", &installation_id},
        {"product", &product},
        {"component", &component},
        {"owner_id", &owner_id},
        {"artifact_format", &artifact_format},
        {"channel", &channel},
        {"architecture", &architecture}};
    for (auto [name, value] : fields) {
        if (!not_blank(*value)) {
            return std::unexpected(UpdateError::of(UpdateError::Kind::Identity,
                                                   fmt::format("{} must not be empty", name)));
        }
    }
    // The root is tested for being empty and nothing more; whether it is absolute is not decided
    // here.
    if (root.empty()) {
        return std::unexpected(
            UpdateError::of(UpdateError::Kind::Identity, "root must not be empty"));
    }
    return {};
}

// Keeps the part of the identity that the context does not store itself. Owner, format and
// architecture are held by the context, and `identity` joins the two halves again. The owner
// descriptor path stays unset until `with_owner_descriptor_path` fills it.
JournalInstallation JournalInstallation::from_identity(InstallationIdentity const& identity) {
    return JournalInstallation{.installation_id = identity.installation_id,
                               .product = identity.product,
                               .component = identity.component,
                               .channel = identity.channel,
                               .root = identity.root};
}

// Rebuilds the full identity from this snapshot and the context around it. Format and architecture
// come from the update's target, so the result describes what the update installs, even where the
// identity first passed to `for_target` had another format.
UpdateResult<InstallationIdentity> JournalInstallation::identity(
    UpdateJournalContext const& context) const {
    // Checking the snapshot first reports a blank field of its own as a journal error. The second
    // check, on the finished identity, also covers the values taken from the context and reports
    // them as identity errors.
    NORVO_TRY(validate());
    InstallationIdentity id{.installation_id = installation_id,
                            .product = product,
                            .component = component,
                            .owner_id = context.owner_id,
                            .root = root,
                            .artifact_format = context.target_format,
                            .channel = channel,
                            .architecture = context.target_architecture,
                            .owner_kind = context.owner_kind,
                            .owner_scope = context.owner_scope};
    NORVO_TRY(id.validate());
    return id;
}

UpdateResult<void> JournalInstallation::validate() const {
    std::pair<char const*, std::string const*> const fields[] = {
        {"installation_id", &installation_id},
        {"product", &product},
        {"component", &component},
        {"channel", &channel}};
    for (auto [name, value] : fields) {
        if (!not_blank(*value)) {
            return journal_error(fmt::format("journal installation {} must not be empty", name));
        }
    }
    if (root.empty()) {
        return journal_error("journal installation root must not be empty");
    }
    // The path is optional, but once present it must be absolute and free of control characters;
    // ".." is not refused for this one.
    if (owner_descriptor_path && !absolute_control_free(*owner_descriptor_path)) {
        return journal_error("journal owner descriptor path must be absolute and control-free");
    }
    return {};
}

// Builds the context for one target and one installation. Target and identity are checked before
// anything is put together; the final check then covers what came in as plain text: the digest,
// the key id and the generation id. The lock path, the updater path and the two `was_` flags are
// left unset.
UpdateResult<UpdateJournalContext> UpdateJournalContext::for_target(
    std::string manifest_digest, std::string signing_key_id, ArtifactTarget const& target,
    InstallationIdentity const& identity, std::string generation_id) {
    NORVO_TRY(target.validate(0));
    NORVO_TRY(identity.validate());
    UpdateJournalContext c{.manifest_digest = std::move(manifest_digest),
                           .signing_key_id = std::move(signing_key_id),
                           .target_platform = target.platform,
                           .target_architecture = target.architecture,
                           .target_format = target.format,
                           .owner_kind = identity.owner_kind,
                           .owner_scope = identity.owner_scope,
                           .owner_id = identity.owner_id,
                           .generation_id = std::move(generation_id),
                           .installation = JournalInstallation::from_identity(identity)};
    NORVO_TRY(c.validate());
    return c;
}

// Takes the context by value and returns the changed one, so a caller that passes a copy keeps its
// own context untouched when the path is refused. The same holds for the two functions that
// follow.
UpdateResult<UpdateJournalContext> UpdateJournalContext::with_updater_path(
    UpdateJournalContext context, std::filesystem::path path) {
    // `validate` repeats this test; doing it here as well reports a bad new path ahead of any
    // other problem in the context.
    if (!absolute_control_free(path) || has_parent_component(path)) {
        return journal_error(
            "journal updater path must be absolute, traversal-free, and control-free");
    }
    context.updater_path = std::move(path);
    NORVO_TRY(context.validate());
    return context;
}

UpdateResult<UpdateJournalContext> UpdateJournalContext::with_reconcile_lock_path(
    UpdateJournalContext context, std::filesystem::path path) {
    // Less strict than the updater path: a ".." component is accepted, here and in `validate`
    // alike. The two places have to stay in step.
    if (!absolute_control_free(path)) {
        return journal_error("journal reconcile lock path must be absolute and control-free");
    }
    context.reconcile_lock_path = std::move(path);
    NORVO_TRY(context.validate());
    return context;
}

UpdateResult<UpdateJournalContext> UpdateJournalContext::with_owner_descriptor_path(
    UpdateJournalContext context, std::filesystem::path path) {
    // The descriptor path is stored inside the installation snapshot, so there must be one to hold
    // it. Contexts from `for_target` have it; one read from JSON may not.
    if (!context.installation) {
        return journal_error("journal context has no installation snapshot for owner descriptor");
    }
    // Set without a test of its own, since `context.validate()` reaches the snapshot's `validate`,
    // which checks this path.
    context.installation->owner_descriptor_path = std::move(path);
    NORVO_TRY(context.validate());
    return context;
}

// Mandatory fields are tested first, then the optional ones, and those only when present. An
// absent path or snapshot is therefore valid, while a present but empty path is refused.
UpdateResult<void> UpdateJournalContext::validate() const {
    if (!is_hex_digest(manifest_digest)) {
        return journal_error("journal manifest_digest must be a 64-character hexadecimal digest");
    }
    std::pair<char const*, std::string const*> const fields[] = {
        {"signing_key_id", &signing_key_id},
        {"target_platform", &target_platform},
        {"target_architecture", &target_architecture},
        {"target_format", &target_format},
        {"owner_id", &owner_id}};
    for (auto [name, value] : fields) {
        if (!not_blank(*value)) {
            return journal_error(fmt::format("journal context {} must not be empty", name));
        }
    }
    // Held to the stricter rule for a single path segment, where the fields above only must not be
    // blank.
    NORVO_TRY(segment("generation_id", generation_id));
    if (installation) {
        NORVO_TRY(installation->validate());
    }
    if (reconcile_lock_path && !absolute_control_free(*reconcile_lock_path)) {
        return journal_error("journal reconcile lock path must be absolute and control-free");
    }
    if (updater_path &&
        (!absolute_control_free(*updater_path) || has_parent_component(*updater_path))) {
        return journal_error(
            "journal updater path must be absolute, traversal-free, and control-free");
    }
    return {};
}

// Sets the four given values and leaves everything else at its default. Nothing is checked here,
// so an unsuitable transaction id or version first shows up in `validate`.
UpdateJournal UpdateJournal::make(std::string transaction_id, std::string component,
                                  std::optional<std::string> old_version, std::string new_version) {
    UpdateJournal j;
    j.transaction_id = std::move(transaction_id);
    j.component = std::move(component);
    j.old_version = std::move(old_version);
    j.new_version = std::move(new_version);
    return j;
}

// Checks the context but not the journal that receives it; a context already present is replaced.
UpdateResult<UpdateJournal> UpdateJournal::with_context(UpdateJournal journal,
                                                        UpdateJournalContext context) {
    NORVO_TRY(context.validate());
    journal.context = std::move(context);
    return journal;
}

UpdateResult<void> UpdateJournal::validate() const {
    // Comes first so that a journal of another schema is reported as such, and its fields are not
    // judged by the rules of version 1.
    if (schema_version != 1) {
        return journal_error(
            fmt::format("unsupported journal schema version {}; expected {}", schema_version, 1));
    }
    // Each of these must be a single path segment, so a value such as "1.0/../2" cannot pass as a
    // version.
    NORVO_TRY(segment("transaction_id", transaction_id));
    NORVO_TRY(segment("component", component));
    NORVO_TRY(segment("new_version", new_version));
    // The old version may be missing, but if given it follows the same rule as the new one.
    if (old_version) {
        NORVO_TRY(segment("old_version", *old_version));
    }
    if (old_digest && !is_hex_digest(*old_digest)) {
        return journal_error("old_digest must be a 64-character hexadecimal digest");
    }
    if (new_digest && !is_hex_digest(*new_digest)) {
        return journal_error("new_digest must be a 64-character hexadecimal digest");
    }
    // Compares an optional with `true`: an unset value and `false` both pass, and only a recorded
    // `true` demands the backup path.
    if (backup_preexisting == true && !backup_path) {
        return journal_error("backup_preexisting=true requires a backup_path");
    }
    if (generation_path) {
        NORVO_TRY(validate_journal_path("generation_path", *generation_path));
    }
    if (active_pointer_path) {
        NORVO_TRY(validate_journal_path("active_pointer_path", *active_pointer_path));
    }
    if (previous_active_pointer) {
        NORVO_TRY(previous_active_pointer->validate());
    }
    if (generation_health_check) {
        NORVO_TRY(generation_health_check->validate());
    }
    // Descends into the context, which in turn checks its installation snapshot, so one call on
    // the journal covers all three levels.
    if (context) {
        NORVO_TRY(context->validate());
    }
    return {};
}

}  // namespace norvo_update

namespace norvo_json {

using namespace norvo_update;
using norvo_update::detail::put;

namespace {

// Turns a word's position in the list into the enumerator with that number: the third word becomes
// the value 2. The enumerators must therefore count up from 0 in the order of the words;
// reordering just one of the two would change the meaning of stored journals.
template <class E, std::size_t N>
Result<E> read_enum(boost::json::value const& v, std::array<std::string_view, N> const& words) {
    auto i = NORVO_TRY(read_variant(v, words));
    return static_cast<E>(i);
}

}  // namespace

Result<OwnerKind> Codec<OwnerKind>::read(boost::json::value const& v) {
    return read_enum<OwnerKind>(v, owner_kind_words);
}

void Codec<OwnerKind>::write(Writer& w, OwnerKind const& k) {
    // The reverse of `read_enum`: the enumerator's number picks the word. The index is not
    // range-checked, so a new enumerator needs its word in the list as well.
    w.string(owner_kind_words[static_cast<std::size_t>(k)]);
}

Result<InstallationScope> Codec<InstallationScope>::read(boost::json::value const& v) {
    return read_enum<InstallationScope>(v, installation_scope_words);
}

void Codec<InstallationScope>::write(Writer& w, InstallationScope const& s) {
    w.string(installation_scope_words[static_cast<std::size_t>(s)]);
}

Result<TransactionState> Codec<TransactionState>::read(boost::json::value const& v) {
    return read_enum<TransactionState>(v, transaction_state_words);
}

void Codec<TransactionState>::write(Writer& w, TransactionState const& s) {
    // Takes the word from `state_word`, while reading uses `transaction_state_words`; both must
    // give the same word for a state, or a written journal would not read back as the same state.
    w.string(state_word(s));
}

Result<JournalInstallation> Codec<JournalInstallation>::read(boost::json::value const& v) {
    // The key names handed to the reader for this object. A new field has to be added here, in the
    // reads below and in `write`, under the same spelling.
    static constexpr std::string_view fields[] = {
        "installation_id", "product", "component", "channel", "root", "owner_descriptor_path"};
    auto r = NORVO_TRY(ObjectReader::open(v, "struct JournalInstallation", fields));
    JournalInstallation i;
    i.installation_id = NORVO_TRY(r.required<std::string>("installation_id"));
    i.product = NORVO_TRY(r.required<std::string>("product"));
    i.component = NORVO_TRY(r.required<std::string>("component"));
    i.channel = NORVO_TRY(r.required<std::string>("channel"));
    i.root = NORVO_TRY(r.required<std::filesystem::path>("root"));
    // The one key of this object that may be absent.
    i.owner_descriptor_path = NORVO_TRY(r.optional<std::filesystem::path>("owner_descriptor_path"));
    return i;
}

// Writes the keys in the order of the list in `read`. The snapshot is written as it stands,
// without validation.
void Codec<JournalInstallation>::write(Writer& w, JournalInstallation const& i) {
    w.begin_object();
    put(w, "installation_id", i.installation_id);
    put(w, "product", i.product);
    put(w, "component", i.component);
    put(w, "channel", i.channel);
    put(w, "root", i.root);
    put(w, "owner_descriptor_path", i.owner_descriptor_path);
    w.end_object();
}

Result<UpdateJournalContext> Codec<UpdateJournalContext>::read(boost::json::value const& v) {
    static constexpr std::string_view fields[] = {
        "manifest_digest", "signing_key_id",      "target_platform", "target_architecture",
        "target_format",   "owner_kind",          "owner_scope",     "owner_id",
        "generation_id",   "reconcile_lock_path", "updater_path",    "installation",
        "was_running",     "was_enabled"};
    auto r = NORVO_TRY(ObjectReader::open(v, "struct UpdateJournalContext", fields));
    UpdateJournalContext c;
    c.manifest_digest = NORVO_TRY(r.required<std::string>("manifest_digest"));
    c.signing_key_id = NORVO_TRY(r.required<std::string>("signing_key_id"));
    c.target_platform = NORVO_TRY(r.required<std::string>("target_platform"));
    c.target_architecture = NORVO_TRY(r.required<std::string>("target_architecture"));
    c.target_format = NORVO_TRY(r.required<std::string>("target_format"));
    // Read through the enum codecs above, which take the stored word and not a number.
    c.owner_kind = NORVO_TRY(r.required<OwnerKind>("owner_kind"));
    c.owner_scope = NORVO_TRY(r.required<InstallationScope>("owner_scope"));
    c.owner_id = NORVO_TRY(r.required<std::string>("owner_id"));
    c.generation_id = NORVO_TRY(r.required<std::string>("generation_id"));
    // From here on the keys are optional, matching the members that `for_target` can leave unset.
    // The lock and updater paths are only read here; the rules for them are applied by `validate`.
    c.reconcile_lock_path = NORVO_TRY(r.optional<std::filesystem::path>("reconcile_lock_path"));
    c.updater_path = NORVO_TRY(r.optional<std::filesystem::path>("updater_path"));
    c.installation = NORVO_TRY(r.optional<JournalInstallation>("installation"));
    // An optional flag keeps "not recorded" apart from a recorded `false`, so a reader of the
    // context must handle three cases.
    c.was_running = NORVO_TRY(r.optional<bool>("was_running"));
    c.was_enabled = NORVO_TRY(r.optional<bool>("was_enabled"));
    return c;
}

// The nested snapshot goes out through its own codec, so a change to its fields does not touch
// this function.
void Codec<UpdateJournalContext>::write(Writer& w, UpdateJournalContext const& c) {
    w.begin_object();
    put(w, "manifest_digest", c.manifest_digest);
    put(w, "signing_key_id", c.signing_key_id);
    put(w, "target_platform", c.target_platform);
    put(w, "target_architecture", c.target_architecture);
    put(w, "target_format", c.target_format);
    put(w, "owner_kind", c.owner_kind);
    put(w, "owner_scope", c.owner_scope);
    put(w, "owner_id", c.owner_id);
    put(w, "generation_id", c.generation_id);
    put(w, "reconcile_lock_path", c.reconcile_lock_path);
    put(w, "updater_path", c.updater_path);
    put(w, "installation", c.installation);
    put(w, "was_running", c.was_running);
    put(w, "was_enabled", c.was_enabled);
    w.end_object();
}

Result<UpdateJournal> Codec<UpdateJournal>::read(boost::json::value const& v) {
    static constexpr std::string_view fields[] = {"schema_version",
                                                  "transaction_id",
                                                  "component",
                                                  "old_version",
                                                  "new_version",
                                                  "state",
                                                  "live_path",
                                                  "staging_path",
                                                  "backup_path",
                                                  "generation_path",
                                                  "active_pointer_path",
                                                  "previous_active_pointer",
                                                  "generation_health_check",
                                                  "backup_preexisting",
                                                  "old_digest",
                                                  "new_digest",
                                                  "failure",
                                                  "context"};
    auto r = NORVO_TRY(ObjectReader::open(v, "struct UpdateJournal", fields));
    UpdateJournal j;
    // Any number that fits is accepted here; a version other than 1 is turned down later, by
    // `validate`.
    j.schema_version = NORVO_TRY(r.required<std::uint32_t>("schema_version"));
    j.transaction_id = NORVO_TRY(r.required<std::string>("transaction_id"));
    j.component = NORVO_TRY(r.required<std::string>("component"));
    // Absent when the journal names no earlier version, whereas the new version is mandatory.
    j.old_version = NORVO_TRY(r.optional<std::string>("old_version"));
    j.new_version = NORVO_TRY(r.required<std::string>("new_version"));
    j.state = NORVO_TRY(r.required<TransactionState>("state"));
    // The paths are optional because a journal from `make` has none of them yet. They are taken as
    // written; no path rule is applied while reading.
    j.live_path = NORVO_TRY(r.optional<std::filesystem::path>("live_path"));
    j.staging_path = NORVO_TRY(r.optional<std::filesystem::path>("staging_path"));
    j.backup_path = NORVO_TRY(r.optional<std::filesystem::path>("backup_path"));
    j.generation_path = NORVO_TRY(r.optional<std::filesystem::path>("generation_path"));
    j.active_pointer_path = NORVO_TRY(r.optional<std::filesystem::path>("active_pointer_path"));
    j.previous_active_pointer =
        NORVO_TRY(r.optional<ActiveGenerationPointer>("previous_active_pointer"));
    j.generation_health_check =
        NORVO_TRY(r.optional<GenerationHealthCheck>("generation_health_check"));
    j.backup_preexisting = NORVO_TRY(r.optional<bool>("backup_preexisting"));
    // The digests arrive as plain text, and their 64-character hexadecimal form is not tested
    // until `validate`.
    j.old_digest = NORVO_TRY(r.optional<std::string>("old_digest"));
    j.new_digest = NORVO_TRY(r.optional<std::string>("new_digest"));
    j.failure = NORVO_TRY(r.optional<std::string>("failure"));
    // Reads the context with its own codec, which reads the installation snapshot in the same way;
    // an error at any depth ends the whole read.
    j.context = NORVO_TRY(r.optional<UpdateJournalContext>("context"));
    return j;
}

// Writes the journal without checking it, so a caller that wants only valid journals stored must
// call `validate` first. The keys have to match those in `read` letter for letter, since a renamed
// key would also cut off journals already written under the old name.
void Codec<UpdateJournal>::write(Writer& w, UpdateJournal const& j) {
    w.begin_object();
    put(w, "schema_version", j.schema_version);
    put(w, "transaction_id", j.transaction_id);
    put(w, "component", j.component);
    put(w, "old_version", j.old_version);
    put(w, "new_version", j.new_version);
    put(w, "state", j.state);
    put(w, "live_path", j.live_path);
    put(w, "staging_path", j.staging_path);
    put(w, "backup_path", j.backup_path);
    put(w, "generation_path", j.generation_path);
    put(w, "active_pointer_path", j.active_pointer_path);
    put(w, "previous_active_pointer", j.previous_active_pointer);
    put(w, "generation_health_check", j.generation_health_check);
    put(w, "backup_preexisting", j.backup_preexisting);
    put(w, "old_digest", j.old_digest);
    put(w, "new_digest", j.new_digest);
    put(w, "failure", j.failure);
    put(w, "context", j.context);
    w.end_object();
}

}  // namespace norvo_json
