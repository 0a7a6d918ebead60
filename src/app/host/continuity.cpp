/*
 * Keeps a record of the last run and, on the first usable permission status, judges whether
 * permissions or the signing requirement changed since. load turns the file into a Saved, and
 * Tracker starts from one. Each later change copies saved_, edits the copy and swaps it in through
 * replace under mutex_; persist then writes the numbered copy under write_mutex_. Because the two
 * locks are separate, readers of the record never wait for the disk.
 */
#include "app/host/continuity.hpp"

#include <algorithm>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>

#include "json/parse.hpp"
#include "json/writer.hpp"
#include "platform/replace_file.hpp"
#include "platform/sys.hpp"

namespace norvo_app_host::continuity {

namespace {

namespace json = boost::json;
namespace sys = norvo_platform::sys;
using norvo_json::Error;

Error wrong(std::string_view what, std::string_view key) {
    return Error{fmt::format("invalid type: expected {} at `{}`", what, key)};
}

norvo_json::Result<std::optional<std::string>> text_or_null(json::value const& v,
                                                            std::string_view key) {
    if (v.is_null()) {
        return std::optional<std::string>{};
    }
    if (!v.is_string()) {
        return std::unexpected(wrong("a string or null", key));
    }
    return std::optional<std::string>(std::string(v.get_string()));
}

// A null pointer means the member is absent and gives an empty optional. A JSON null counts as
// absent only when nullable is set; otherwise it ends in the type error.
norvo_json::Result<std::optional<std::uint32_t>> day(json::value const* v, std::string_view key,
                                                     bool nullable) {
    if (v == nullptr || (nullable && v->is_null())) {
        return std::optional<std::uint32_t>{};
    }
    std::uint64_t n = 0;
    if (v->is_uint64()) {
        n = v->get_uint64();
    } else if (v->is_int64() && v->get_int64() >= 0) {
        n = static_cast<std::uint64_t>(v->get_int64());
    } else {
        return std::unexpected(wrong("an unsigned 32-bit integer", key));
    }
    // Checked before the narrowing cast, which would wrap: 4294967295 passes, while 4294967296 is
    // refused instead of becoming 0.
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(wrong("an unsigned 32-bit integer", key));
    }
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(n));
}

// Null means no memory at all, whereas an empty object gives a StarMemory with days and asks at 0.
// Those two may be left out but not be null.
norvo_json::Result<std::optional<StarMemory>> read_star(json::value const& v) {
    if (v.is_null()) {
        return std::optional<StarMemory>{};
    }
    json::object const* o = v.if_object();
    if (o == nullptr) {
        return std::unexpected(wrong("an object", "star"));
    }
    StarMemory s;
    auto first = day(o->if_contains("first"), "star.first", true);
    auto days = day(o->if_contains("days"), "star.days", false);
    auto last = day(o->if_contains("last_day"), "star.last_day", true);
    auto asks = day(o->if_contains("asks"), "star.asks", false);
    auto snoozed = day(o->if_contains("snoozed_until"), "star.snoozed_until", true);
    // All five are checked before any is dereferenced, since reading the value of a failed
    // std::expected is undefined behaviour.
    for (auto const* r : {&first, &days, &last, &asks, &snoozed}) {
        if (!*r) {
            return std::unexpected(r->error());
        }
    }
    s.first = *first;
    s.days = days->value_or(0);
    s.last_day = *last;
    s.asks = asks->value_or(0);
    s.snoozed_until = *snoozed;
    if (json::value const* done = o->if_contains("done")) {
        if (!done->is_bool()) {
            return std::unexpected(wrong("a boolean", "star.done"));
        }
        s.done = done->get_bool();
    }
    return std::optional<StarMemory>(s);
}

}  // namespace

norvo_json::Result<Saved> read_saved(std::string_view text) {
    auto parsed = norvo_json::parse(text);
    if (!parsed) {
        return std::unexpected(std::move(parsed).error());
    }
    static constexpr std::string_view keys[] = {"requirement", "version", "granted", "onboarded",
                                                "star"};
    // Both file shapes fill this table by position, so the checks below serve either one. A slot
    // left null keeps the default from Saved.
    json::value const* members[5] = {};
    if (json::object const* o = parsed->if_object()) {
        for (std::size_t i = 0; i < 5; ++i) {
            members[i] = o->if_contains(keys[i]);
        }
    } else if (json::array const* a = parsed->if_array()) {
        // Keeps the loop inside the five slots. A two-element array is accepted and sets just
        // requirement and version.
        if (a->size() > 5) {
            return std::unexpected(Error{"invalid length: expected at most 5 elements"});
        }
        for (std::size_t i = 0; i < a->size(); ++i) {
            members[i] = &(*a)[i];
        }
    } else {
        return std::unexpected(Error{"invalid type: expected an object or an array"});
    }
    Saved out;
    for (std::size_t i = 0; i < 2; ++i) {
        if (members[i] != nullptr) {
            auto t = text_or_null(*members[i], keys[i]);
            if (!t) {
                return std::unexpected(t.error());
            }
            (i == 0 ? out.requirement : out.version) = *t;
        }
    }
    if (members[2] != nullptr) {
        if (!members[2]->is_array()) {
            return std::unexpected(wrong("an array", "granted"));
        }
        for (auto const& id : members[2]->get_array()) {
            if (!id.is_string()) {
                return std::unexpected(wrong("a string", "granted"));
            }
            out.granted.emplace_back(id.get_string());
        }
    }
    if (members[3] != nullptr) {
        if (!members[3]->is_bool()) {
            return std::unexpected(wrong("a boolean", "onboarded"));
        }
        out.onboarded = members[3]->get_bool();
    }
    if (members[4] != nullptr) {
        auto star = read_star(*members[4]);
        if (!star) {
            return std::unexpected(star.error());
        }
        out.star = *star;
    }
    return out;
}

// The key names must stay those read_saved looks up; a renamed one would be skipped as unknown on
// the next load.
std::string write_saved(Saved const& saved) {
    std::string out;
    norvo_json::Writer w(out, norvo_json::Style::pretty);
    auto text = [&](std::string_view key, std::optional<std::string> const& t) {
        w.key(key);
        if (t) {
            w.string(*t);
        } else {
            w.null();
        }
    };
    w.begin_object();
    text("requirement", saved.requirement);
    text("version", saved.version);
    w.key("granted");
    w.begin_array();
    for (auto const& id : saved.granted) {
        w.string(id);
    }
    w.end_array();
    w.key("onboarded");
    w.boolean(saved.onboarded);
    if (saved.star) {
        w.key("star");
        norvo_local_api::answer::app::write_star_file(w, saved.star);
    }
    w.end_object();
    return out;
}

// One wrong member costs the whole record, not just that member. The defaults hold no requirement,
// so the first observe afterwards gives no verdict.
Saved load(std::filesystem::path const& file) {
    auto text = sys::read_file(file);
    if (!text) {
        return {};
    }
    auto saved = read_saved(*text);
    return saved ? *saved : Saved{};
}

Tracker::Tracker(std::filesystem::path file, Saved saved, std::string version,
                 std::optional<std::string> requirement, std::ostream& errors)
    : file_(std::move(file))
    , version_(std::move(version))
    , requirement_(std::move(requirement))
    , errors_(errors)
    , saved_(std::move(saved)) {}

// Numbering under the caller's lock gives generations the order of the changes. The first is 1,
// above the initial written_ of 0.
Tracker::Copy Tracker::replace(Saved next) {
    saved_ = std::move(next);
    return Copy{saved_, ++generation_};
}

// Call it with mutex_ released. Threads may arrive out of order: if generation 5 is written first,
// 4 is dropped, as 5 already contains its change. A failed save leaves written_ alone, and the
// next change carries the full record again.
void Tracker::persist(Copy const& copy) {
    std::lock_guard lock(write_mutex_);
    if (copy.generation <= written_) {
        return;  // a newer record is on disk already
    }
    auto fail = [&](std::string const& why) {
        errors_ << fmt::format("norvo-app: cannot save {}: {}\n", file_.string(), why)
                << std::flush;
    };
    if (auto m = sys::mkdir_all(file_.parent_path(), 0700); !m) {
        return fail(m.error().message());
    }
    // Flushed before the rename, so that a crash cannot leave an empty file in its place. A
    // record in place but not flushed is saved as far as this run goes.
    if (auto w = norvo_platform::replace_file(file_, write_saved(copy.saved));
        !w && !w.error().in_place()) {
        // The line printed by fail already names file_, so the path is removed from a copy of the
        // cause.
        auto cause = w.error().error;
        cause.path.clear();
        return fail(cause.message());
    }
    written_ = copy.generation;
}

void Tracker::observe(std::vector<norvo_local_api::answer::machine::PermissionRow> const& rows) {
    using norvo_local_api::answer::machine::PermissionState;
    Copy copy;
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> now;
        for (auto const& row : rows) {
            // One such row discards the whole status, even granted rows before it. Returning
            // before checked_ is set saves the one verdict for a later status, so ids missing here
            // are not reported as vanished.
            if (row.detail == "helper_down") {
                return;
            }
            if (row.state == PermissionState::granted) {
                now.push_back(row.id);
            }
        }
        auto holds = [](std::vector<std::string> const& list, std::string const& id) {
            return std::find(list.begin(), list.end(), id) != list.end();
        };
        // Has to run before the saved requirement and version are overwritten below, as it
        // compares against the previous run's values.
        if (!checked_) {
            checked_ = true;
            if (saved_.requirement) {
                // A changed requirement takes precedence over lost ids. Otherwise a different
                // version leads to the list check: saved a and b, now only a, gives Vanished with
                // b. With the same version, lost ids raise no verdict.
                if (requirement_ && *requirement_ != *saved_.requirement) {
                    verdict_ = Changed{*saved_.requirement, *requirement_};
                } else if (saved_.version != version_) {
                    Vanished gone;
                    for (auto const& id : saved_.granted) {
                        if (!holds(now, id)) {
                            gone.ids.push_back(id);
                        }
                    }
                    if (!gone.ids.empty()) {
                        verdict_ = std::move(gone);
                    }
                }
            }
        }
        Saved next = saved_;
        if (requirement_) {
            next.requirement = requirement_;
        }
        next.version = version_;
        // While a verdict stands undismissed, ids are only added: saved a and b, now b and c,
        // gives a, b, c. Otherwise the list becomes exactly what is granted now.
        if (!std::holds_alternative<std::monostate>(verdict_) && !dismissed_) {
            next.granted = saved_.granted;
            for (auto const& id : now) {
                if (!holds(next.granted, id)) {
                    next.granted.push_back(id);
                }
            }
        } else {
            next.granted = now;
        }
        // Spares a disk write for each unchanged status. Order counts: the same ids in another
        // order are a change.
        if (next == saved_) {
            return;
        }
        copy = replace(std::move(next));
    }
    persist(copy);
}

// The dismissal lasts for this run only, as Saved has no field for it. The granted list is left
// alone here; the next observe with a usable status replaces the merged list.
void Tracker::dismiss_banner() {
    Copy copy;
    {
        std::lock_guard lock(mutex_);
        if (std::holds_alternative<std::monostate>(verdict_) || dismissed_) {
            return;
        }
        dismissed_ = true;
        Saved next = saved_;
        if (requirement_) {
            next.requirement = requirement_;
        }
        next.version = version_;
        copy = replace(std::move(next));
    }
    persist(copy);
}

// Does not compare first as observe does, so a repeated call writes the record again.
void Tracker::mark_onboarded() {
    Copy copy;
    {
        std::lock_guard lock(mutex_);
        Saved next = saved_;
        next.onboarded = true;
        copy = replace(std::move(next));
    }
    persist(copy);
}

void Tracker::save_star(StarMemory const& star) {
    Copy copy;
    {
        std::lock_guard lock(mutex_);
        Saved next = saved_;
        next.star = star;
        copy = replace(std::move(next));
    }
    persist(copy);
}

Saved Tracker::saved() const {
    std::lock_guard lock(mutex_);
    return saved_;
}

std::optional<StarMemory> Tracker::star() const {
    std::lock_guard lock(mutex_);
    return saved_.star;
}

// Still gives the verdict after a dismissal; dismissed tells whether the banner was closed.
Verdict Tracker::verdict() const {
    std::lock_guard lock(mutex_);
    return verdict_;
}

bool Tracker::dismissed() const {
    std::lock_guard lock(mutex_);
    return dismissed_;
}

}  // namespace norvo_app_host::continuity
