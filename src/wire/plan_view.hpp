#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "json/codec.hpp"

/// The account plan of the machine's contour, as the server states it. The machine never
/// computes a plan: it reads it, keeps the latest, compares and republishes it unchanged.
///
/// Every record is complete when default-constructed: a reader starts from the default and
/// overwrites what the input gives. Unknown keys are skipped at every level. The writer writes
/// every key, an absent optional as null.
namespace norvo_wire {

/// The next step that the plan offers; unrecognised words read as Unknown.
enum class PlanNextKind : std::uint8_t { Prices, Contact, None, Unknown };

/// A limit that the contour is close to; unrecognised words read as Unknown.
enum class PlanLimit : std::uint8_t { Computers, Calls, Unknown };

std::string_view word(PlanNextKind kind);
std::string_view word(PlanLimit limit);

struct PlanComputers {
    std::uint32_t used = 0;
    /// None: no limit.
    std::optional<std::uint32_t> allowed{};
    std::optional<bool> over{};

    bool operator==(PlanComputers const&) const = default;
};

struct PlanNext {
    PlanNextKind kind = PlanNextKind::Unknown;
    std::optional<std::string> url{};

    bool operator==(PlanNext const&) const = default;
};

struct PlanAccount {
    std::string email{};
    std::string url{};

    bool operator==(PlanAccount const&) const = default;
};

struct PlanView {
    std::string id{};
    std::string name{};
    bool enforced = false;
    PlanComputers computers{};
    std::optional<std::uint32_t> calls_per_minute{};
    std::optional<std::uint32_t> refused_last_hour{};
    /// Order and duplicates kept.
    std::vector<PlanLimit> near{};
    PlanNext next{};
    std::optional<PlanAccount> account{};

    bool operator==(PlanView const&) const = default;
};

/// The plan as a JSON value with the same keys and values the writer writes (absent optionals
/// as null values), for the status JSON. Like every object built as a JSON value, each level
/// holds its keys in byte order rather than the writer's order.
boost::json::value to_value(PlanView const& plan);

void describe(std::string& out, PlanNextKind v);
void describe(std::string& out, PlanLimit v);
void describe(std::string& out, PlanComputers const& v);
void describe(std::string& out, PlanNext const& v);
void describe(std::string& out, PlanAccount const& v);
void describe(std::string& out, PlanView const& v);

}  // namespace norvo_wire

template <>
struct norvo_json::Codec<norvo_wire::PlanNextKind> {
    static Result<norvo_wire::PlanNextKind> read(boost::json::value const& v);

    static void write(Writer& w, norvo_wire::PlanNextKind k) { w.string(norvo_wire::word(k)); }
};

template <>
struct norvo_json::Codec<norvo_wire::PlanLimit> {
    static Result<norvo_wire::PlanLimit> read(boost::json::value const& v);

    static void write(Writer& w, norvo_wire::PlanLimit k) { w.string(norvo_wire::word(k)); }
};

/// Keys in order: used, allowed, over.
template <>
struct norvo_json::Codec<norvo_wire::PlanComputers> {
    static Result<norvo_wire::PlanComputers> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::PlanComputers const& v);
};

/// Keys in order: kind, url.
template <>
struct norvo_json::Codec<norvo_wire::PlanNext> {
    static Result<norvo_wire::PlanNext> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::PlanNext const& v);
};

/// Keys in order: email, url.
template <>
struct norvo_json::Codec<norvo_wire::PlanAccount> {
    static Result<norvo_wire::PlanAccount> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::PlanAccount const& v);
};

/// Keys in order: id, name, enforced, computers, calls_per_minute, refused_last_hour, near,
/// next, account; all nine always written. Read with the defaults above for missing keys;
/// null is accepted only for the optional values.
template <>
struct norvo_json::Codec<norvo_wire::PlanView> {
    static Result<norvo_wire::PlanView> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::PlanView const& v);
};
