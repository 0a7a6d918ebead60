#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "local-api/detail/record.hpp"

/// What the stage shows and keeps, as `stage.get` answers it, and the caller of a stage request.
namespace norvo_local_api::answer::stage {

enum class ActId : std::uint8_t { machine, input, compute, remote, create, trust };

/// Who asks through the stage; the one record of the stage that is read (from the machine's
/// stage request). Each member is a string or absent.
struct StageCaller {
    std::optional<std::string> client;
    std::optional<std::string> door;
    std::optional<std::string> author;

    bool operator==(StageCaller const&) const = default;
};

struct StageChoice {
    std::string id;
    std::string label;
};

struct StageAsk {
    std::optional<std::string> text;
    std::optional<std::string> question;
    std::vector<StageChoice> options;
};

struct StageSummary {
    std::uint32_t calls = 0;
    std::uint32_t machines = 0;
    std::uint32_t apps = 0;
    std::uint32_t seconds = 0;
    std::uint32_t refusals = 0;
};

struct OpenView {
    StageCaller caller;
    std::string machine;
    std::optional<StageAsk> ask;
};

struct ActView {
    ActId act = ActId::machine;
};

struct HudView {
    std::optional<ActId> act;
    StageCaller caller;
    std::uint64_t started_at = 0;
    std::optional<std::string> caption;
};

struct FinaleView {
    StageSummary summary;
};

struct CloseView {};

/// Written as one object whose `kind` names the variant, its own members beside it.
using StageView = std::variant<OpenView, ActView, HudView, FinaleView, CloseView>;

struct StageRow {
    std::string id;
    std::uint64_t t = 0;
    std::string tool;
    std::string outcome;
    std::optional<std::string> machine;
    StageCaller caller;
};

struct StageState {
    std::optional<StageView> view;
    std::vector<StageRow> rows;
    std::uint32_t calls = 0;
};

/// The options of a stage prompt from the machine's event: null or none is no options; an
/// option without `id` or `label` is refused.
norvo_json::Result<std::vector<StageChoice>> read_options(boost::json::value const* v);

}  // namespace norvo_local_api::answer::stage

namespace norvo_local_api::detail {

template <>
struct Words<answer::stage::ActId> {
    static constexpr std::array<std::string_view, 6> words{"machine", "input",  "compute",
                                                           "remote",  "create", "trust"};
};

template <>
struct Record<answer::stage::StageCaller> {
    using T = answer::stage::StageCaller;
    static constexpr std::string_view name = "StageCaller";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(client, optional), NORVO_LOCAL_API_F(door, optional),
                   NORVO_LOCAL_API_F(author, optional)};
};

template <>
struct Record<answer::stage::StageChoice> {
    using T = answer::stage::StageChoice;
    static constexpr std::string_view name = "StageChoice";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(id, required), NORVO_LOCAL_API_F(label, required)};
};

template <>
struct Record<answer::stage::StageAsk> {
    using T = answer::stage::StageAsk;
    static constexpr std::string_view name = "StageAsk";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(text, optional), NORVO_LOCAL_API_F(question, optional),
                   NORVO_LOCAL_API_F(options, defaulted)};
};

template <>
struct Record<answer::stage::StageSummary> {
    using T = answer::stage::StageSummary;
    static constexpr std::string_view name = "StageSummary";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(calls, defaulted), NORVO_LOCAL_API_F(machines, defaulted),
                   NORVO_LOCAL_API_F(apps, defaulted), NORVO_LOCAL_API_F(seconds, defaulted),
                   NORVO_LOCAL_API_F(refusals, defaulted)};
};

template <>
struct Record<answer::stage::StageRow> {
    using T = answer::stage::StageRow;
    static constexpr std::string_view name = "StageRow";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(id, defaulted),     NORVO_LOCAL_API_F(t, defaulted),
                   NORVO_LOCAL_API_F(tool, defaulted),   NORVO_LOCAL_API_F(outcome, defaulted),
                   NORVO_LOCAL_API_F(machine, optional), NORVO_LOCAL_API_F(caller, defaulted)};
};

/// Written only: the variant's members and `kind`, in ascending byte order of the keys.
template <>
struct Shape<answer::stage::StageView> {
    static void write(Writer& w, answer::stage::StageView const& v);
};

template <>
struct Record<answer::stage::StageState> {
    using T = answer::stage::StageState;
    static constexpr std::string_view name = "StageState";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(view, optional), NORVO_LOCAL_API_F(rows, defaulted),
                   NORVO_LOCAL_API_F(calls, defaulted)};
};

}  // namespace norvo_local_api::detail
