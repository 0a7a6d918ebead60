/*
 * Converts the policy sections and enumerations of machine.json between JSON, typed values and
 * words. Reading is driven by tables: each section reader lists its fields, read_section checks
 * the object against that list and returns small numbers, and the reader turns these into a
 * policy, filling gaps with the policy's defaults. The name tables serve both directions, so a
 * word that is read and the word that is written for the same value agree.
 */
#include "machine/config/policy.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include <boost/json/object.hpp>

#include "json/error.hpp"

namespace norvo_machine::config {

namespace {

// In these tables the position of a word is the numeric value of its enumerator. Reordering a
// table or its enumeration alone would silently change what a file means, and an enumerator
// without a word would make to_string index past the end.
constexpr std::array<std::string_view, 2> restart_names{"on_failure", "never"};
constexpr std::array<std::string_view, 3> launch_names{"when_daemon_ready", "login", "manual"};
constexpr std::array<std::string_view, 4> manager_names{"auto", "launchd", "systemd", "windows"};
constexpr std::array<std::string_view, 3> update_names{"auto", "notify", "off"};
// Used for reading only: to_string for ServiceScope has its own words in platform_profile.cpp, and
// the two must agree for a written scope to be read back.
constexpr std::array<std::string_view, 2> scope_names{"user", "system"};
constexpr std::array<std::string_view, 4> state_names{"selected", "mismatch", "unsupported",
                                                      "unknown"};
constexpr std::array<std::string_view, 3> config_origin_names{"default", "legacy", "current"};
constexpr std::array<std::string_view, 4> value_origin_names{"default", "file", "environment",
                                                             "request"};

// Compares exactly, case included, so "login" gives the enumerator with value 1 while "Login"
// gives nothing. The caller must pair E with its own table, as the cast checks nothing.
template <class E, std::size_t N>
std::optional<E> match(std::array<std::string_view, N> const& names, std::string_view s) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == s) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

// One key of a section: a boolean when `variants` is empty, else an enumeration.
struct FieldSpec {
    std::string_view key;
    // A view that owns nothing, so the table behind it must outlive the spec; the name tables
    // above last as long as the program.
    std::span<std::string_view const> variants{};
};

// Reads a section into one small number per field (a boolean as 0 or 1, an enumeration as its
// index), or nothing for a missing key.
template <std::size_t N>
std::expected<std::array<std::optional<std::uint8_t>, N>, Invalid> read_section(
    boost::json::value const& v, std::string_view section, std::string_view struct_name,
    std::array<FieldSpec, N> const& fields) {
    auto const* o = v.if_object();
    if (o == nullptr) {
        return std::unexpected(
            Invalid{std::string(section), norvo_json::invalid_type(v, struct_name).text});
    }
    // A plain list of the keys, in the order of `fields`, so that a position found in it also
    // indexes `fields` and `out`.
    std::array<std::string_view, N> keys;
    for (std::size_t i = 0; i < N; ++i) {
        keys[i] = fields[i].key;
    }
    std::vector<boost::json::key_value_pair const*> members;
    for (auto const& kv : *o) {
        members.push_back(&kv);
    }
    // Byte order decides which problem is reported first when a section has several, as typed does
    // for the top level.
    std::sort(members.begin(), members.end(),
              [](auto const* a, auto const* b) { return a->key() < b->key(); });

    // Slots follow the order of `fields`, not of the file. For the gui section {"launch": "login"}
    // gives {nothing, nothing, 1}, and read_gui then keeps its defaults for the first two.
    std::array<std::optional<std::uint8_t>, N> out{};
    for (auto const* kv : members) {
        std::string_view key = kv->key();
        std::string path = std::string(section) + "." + std::string(key);
        auto at = std::find(keys.begin(), keys.end(), key);
        if (at == keys.end()) {
            return std::unexpected(Invalid{path, norvo_json::unknown_field(key, keys).text});
        }
        auto index = static_cast<std::size_t>(at - keys.begin());
        auto const& value = kv->value();
        auto const& spec = fields[index];
        if (spec.variants.empty()) {
            // A JSON null is not a boolean and is refused here; only leaving the key out selects
            // the default. The same holds for enumerations below.
            auto const* b = value.if_bool();
            if (b == nullptr) {
                return std::unexpected(
                    Invalid{path, norvo_json::invalid_type(value, "a boolean").text});
            }
            out[index] = *b ? 1 : 0;
            continue;
        }
        auto const* s = value.if_string();
        if (s == nullptr) {
            return std::unexpected(
                Invalid{path, norvo_json::invalid_type(value, "string or map").text});
        }
        std::string_view text = *s;
        auto found = std::find(spec.variants.begin(), spec.variants.end(), text);
        if (found == spec.variants.end()) {
            return std::unexpected(
                Invalid{path, norvo_json::unknown_variant(text, spec.variants).text});
        }
        // Fits in eight bits because the longest table used here has four words.
        out[index] = static_cast<std::uint8_t>(found - spec.variants.begin());
    }
    return out;
}

// The cast is sound only for a number that read_section took from the table belonging to E, which
// is why each reader must match slot and member.
template <class E>
E as(std::optional<std::uint8_t> v, E fallback) {
    return v ? static_cast<E>(*v) : fallback;
}

// Chosen over the template for boolean members, since a plain function wins when both match
// equally well.
bool as(std::optional<std::uint8_t> v, bool fallback) { return v ? *v != 0 : fallback; }

}  // namespace

// Like the other lookups below, this has no range check: a value cast from an arbitrary number
// would read outside the table.
std::string_view to_string(RestartPolicy v) { return restart_names[static_cast<std::size_t>(v)]; }

std::string_view to_string(GuiLaunchMode v) { return launch_names[static_cast<std::size_t>(v)]; }

std::string_view to_string(ServiceManager v) { return manager_names[static_cast<std::size_t>(v)]; }

std::string_view to_string(UpdateMode v) { return update_names[static_cast<std::size_t>(v)]; }

std::string_view to_string(ServiceManagerState v) {
    return state_names[static_cast<std::size_t>(v)];
}

std::string_view to_string(ConfigOrigin v) {
    return config_origin_names[static_cast<std::size_t>(v)];
}

std::string_view to_string(ValueOrigin v) {
    return value_origin_names[static_cast<std::size_t>(v)];
}

// Capitalised forms in the same order as manager_names; a new manager needs an entry in both.
std::string_view display_name(ServiceManager v) {
    constexpr std::array<std::string_view, 4> names{"Auto", "Launchd", "Systemd", "Windows"};
    return names[static_cast<std::size_t>(v)];
}

std::string_view display_name(ServiceManagerState v) {
    // Not just state_names with capitals: "mismatch" is shown as "Mismatched".
    constexpr std::array<std::string_view, 4> names{"Selected", "Mismatched", "Unsupported",
                                                    "Unknown"};
    return names[static_cast<std::size_t>(v)];
}

// The inverse of to_string; a word outside the table gives nothing, and the caller decides what
// that means. The parsers below work alike.
std::optional<RestartPolicy> restart_policy_from(std::string_view s) {
    return match<RestartPolicy>(restart_names, s);
}

std::optional<GuiLaunchMode> gui_launch_mode_from(std::string_view s) {
    return match<GuiLaunchMode>(launch_names, s);
}

std::optional<ServiceManager> service_manager_from(std::string_view s) {
    return match<ServiceManager>(manager_names, s);
}

std::optional<ServiceScope> service_scope_from(std::string_view s) {
    return match<ServiceScope>(scope_names, s);
}

std::optional<UpdateMode> update_mode_from(std::string_view s) {
    return match<UpdateMode>(update_names, s);
}

std::expected<DaemonPolicy, Invalid> read_daemon(boost::json::value const& v,
                                                 std::string_view section) {
    // The order here fixes the slot numbers used below: 0 is autostart and 1 is restart. A spec
    // without a table is read as a boolean.
    static constexpr std::array<FieldSpec, 2> fields{FieldSpec{"autostart"},
                                                     FieldSpec{"restart", restart_names}};
    auto r = read_section(v, section, "struct DaemonPolicy", fields);
    if (!r) {
        return std::unexpected(std::move(r).error());
    }
    DaemonPolicy p;
    // The fallback is the member's own initial value, so the defaults live in the policy type
    // alone and are not repeated here.
    p.autostart = as((*r)[0], p.autostart);
    p.restart = as((*r)[1], p.restart);
    return p;
}

std::expected<GuiPolicy, Invalid> read_gui(boost::json::value const& v, std::string_view section) {
    // Two boolean slots come first, so swapping them would still compile and would exchange
    // enabled and autostart.
    static constexpr std::array<FieldSpec, 3> fields{FieldSpec{"enabled"}, FieldSpec{"autostart"},
                                                     FieldSpec{"launch", launch_names}};
    auto r = read_section(v, section, "struct GuiPolicy", fields);
    if (!r) {
        return std::unexpected(std::move(r).error());
    }
    GuiPolicy p;
    p.enabled = as((*r)[0], p.enabled);
    p.autostart = as((*r)[1], p.autostart);
    p.launch = as((*r)[2], p.launch);
    return p;
}

std::expected<ServicePolicy, Invalid> read_service(boost::json::value const& v,
                                                   std::string_view section) {
    // Both slots are enumerations with different tables; the member each slot is assigned to below
    // must be of the table's type.
    static constexpr std::array<FieldSpec, 2> fields{FieldSpec{"scope", scope_names},
                                                     FieldSpec{"manager", manager_names}};
    auto r = read_section(v, section, "struct ServicePolicy", fields);
    if (!r) {
        return std::unexpected(std::move(r).error());
    }
    ServicePolicy p;
    p.scope = as((*r)[0], p.scope);
    p.manager = as((*r)[1], p.manager);
    return p;
}

std::expected<UpdatePolicy, Invalid> read_update(boost::json::value const& v,
                                                 std::string_view section) {
    // A section with an empty object is accepted and gives the default mode.
    static constexpr std::array<FieldSpec, 1> fields{FieldSpec{"mode", update_names}};
    auto r = read_section(v, section, "struct UpdatePolicy", fields);
    if (!r) {
        return std::unexpected(std::move(r).error());
    }
    UpdatePolicy p;
    p.mode = as((*r)[0], p.mode);
    return p;
}

// Writes the value only; the caller has already written the section's key. The keys here must
// match those in read_daemon, or the reader would refuse the file as having an unknown field.
void write(norvo_json::Writer& w, DaemonPolicy const& p) {
    w.begin_object();
    w.key("autostart");
    w.boolean(p.autostart);
    w.field("restart", to_string(p.restart));
    w.end_object();
}

// Writes all three members even at their defaults, which fixes the current defaults in the file.
void write(norvo_json::Writer& w, GuiPolicy const& p) {
    w.begin_object();
    w.key("enabled");
    w.boolean(p.enabled);
    w.key("autostart");
    w.boolean(p.autostart);
    w.field("launch", to_string(p.launch));
    w.end_object();
}

void write(norvo_json::Writer& w, ServicePolicy const& p) {
    w.begin_object();
    w.field("scope", to_string(p.scope));
    w.field("manager", to_string(p.manager));
    w.end_object();
}

void write(norvo_json::Writer& w, UpdatePolicy const& p) {
    w.begin_object();
    w.field("mode", to_string(p.mode));
    w.end_object();
}

// These overloads build a JSON tree with the same keys and words as the write overloads, so a key
// added to one belongs in the other.
boost::json::value to_value(DaemonPolicy const& p) {
    return boost::json::object{{"autostart", p.autostart}, {"restart", to_string(p.restart)}};
}

boost::json::value to_value(GuiPolicy const& p) {
    return boost::json::object{
        {"enabled", p.enabled}, {"autostart", p.autostart}, {"launch", to_string(p.launch)}};
}

boost::json::value to_value(ServicePolicy const& p) {
    return boost::json::object{{"scope", to_string(p.scope)}, {"manager", to_string(p.manager)}};
}

boost::json::value to_value(UpdatePolicy const& p) {
    return boost::json::object{{"mode", to_string(p.mode)}};
}

boost::json::value to_value(ConfigOrigin o) { return boost::json::string(to_string(o)); }

}  // namespace norvo_machine::config
