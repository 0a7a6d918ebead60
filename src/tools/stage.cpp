/*
 * Holds the stage_show tool's facts, the rules its input must pass and the tables its payload
 * functions are built from. Reading JSON into a StageShow settles only its shape; check() then
 * applies the limits on length, count and pairing, and stops at the first one broken. The limits
 * are repeated in the field descriptions below, so a change to one needs a change to the other.
 */
#include "tools/stage.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "tools/detail/record.hpp"

namespace norvo_tools::stage {

// The 45 s wait named here is also written in the description of `timeout` below; change both
// together.
ToolFacts const StageShow::tool{
    "stage_show",
    "Show the NORVO stage",
    "Plays NORVO's opening on the machine's screens, then shows your text and question as "
    "buttons. Waits up to 45 s for a pick; returns it and the machine's details.",
    "0.1.16",
    55,
    true,
    norvo_wire::Risk::Control};

namespace {

// The returned std::unexpected converts to the failed state of check()'s std::expected, so each
// rule can refuse in one statement.
std::unexpected<ToolError> refuse(std::string message) {
    return std::unexpected(ToolError::bad_args(std::move(message)));
}

// The size counts bytes, which equals characters here because only ASCII passes. Upper-case
// letters are refused, as is each byte of a multi-byte character.
bool id_ok(std::string_view id) {
    if (id.empty() || id.size() > 32) {
        return false;
    }
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::expected<void, ToolError> StageShow::check() const {
    constexpr std::size_t text_max = 160;
    constexpr std::size_t question_max = 120;
    constexpr std::size_t label_max = 40;
    constexpr std::size_t options_min = 2;
    constexpr std::size_t options_max = 4;
    // Lengths count Unicode scalars, not bytes, so "é" as one code point counts 1 though it takes
    // two bytes. An empty text passes.
    if (text && norvo_base::utf8::scalar_count(*text) > text_max) {
        return refuse(fmt::format("`text` is at most {} characters", text_max));
    }
    // Without a question the stage is shown for its text alone, or for nothing but the opening, so
    // options must be absent too. From here on a question is present.
    if (!question) {
        if (options) {
            return refuse("`question` and `options` come together");
        }
        return {};
    }
    if (norvo_base::utf8::scalar_count(*question) > question_max) {
        return refuse(fmt::format("`question` is at most {} characters", question_max));
    }
    if (!options) {
        return refuse("`question` and `options` come together");
    }
    // Trimming serves the test only; the question itself keeps its outer spaces, and they count
    // towards its length.
    if (norvo_base::trim_space(*question).empty()) {
        return refuse("`question` is empty");
    }
    if (options->size() < options_min || options->size() > options_max) {
        return refuse(fmt::format("`options` has {} to {} entries", options_min, options_max));
    }
    // The index in the messages starts at 0, so the first option is "option 0".
    for (std::size_t i = 0; i < options->size(); ++i) {
        auto const& option = (*options)[i];
        if (!id_ok(option.id)) {
            return refuse(fmt::format("option {}: `id` is 1 to 32 of a-z, 0-9, _ and -", i));
        }
        // Emptiness is judged after trimming but length before it: 39 letters and two trailing
        // spaces make 41 and are refused.
        if (norvo_base::trim_space(option.label).empty() ||
            norvo_base::utf8::scalar_count(option.label) > label_max) {
            return refuse(fmt::format("option {}: `label` is 1 to {} characters", i, label_max));
        }
        // Ids must be unique, since `answer` returns only the id. Each option is compared with the
        // earlier ones, so the later duplicate is reported: ids a, b, a give "option 2". With at
        // most four options this takes six comparisons at the most.
        for (std::size_t j = 0; j < i; ++j) {
            if ((*options)[j].id == option.id) {
                return refuse(fmt::format("option {}: `id` {} appears twice", i, option.id));
            }
        }
    }
    return {};
}

}  // namespace norvo_tools::stage

namespace norvo_tools::detail {

using namespace norvo_tools::stage;

template <>
struct Choices<StageOutcome> {
    static constexpr std::string_view name = "StageOutcome";
    static constexpr std::string_view description =
        "How the stage ended. Only `answered` comes from a pick; nothing here proves who clicked.";
    // An entry holds a spelling and a description but no enumerator. The entries stand in the
    // order in which StageOutcome declares its values; keep the two lists aligned.
    static constexpr Choice values[] = {
        {"answered", "The person picked an option."},
        {"closed",
         "The person closed the stage without picking (a click elsewhere, Escape, the "
         "stop key or\nthe menu), or no question was asked and they closed it after "
         "the opening."},
        {"timeout", "Nobody answered within 45 seconds."},
        {"paused", "The owner paused the machine while the stage was up."},
    };
};

template <>
struct Record<StageOption> {
    static constexpr std::string_view name = "StageOption";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("id", &StageOption::id, Use::required,
              "Returned as `answer` when the person picks it: 1 to 32 of `a-z`, `0-9`, `_`, `-`."),
        field("label", &StageOption::label, Use::required,
              "The button's words, at most 40 characters."),
    };
};

template <>
struct Record<StageShow> {
    static constexpr std::string_view name = "StageShow";
    static constexpr std::string_view description = "";
    // `question` and `options` are each optional here because a field table entry covers one key;
    // that they come together is enforced by check().
    static inline auto const fields = std::tuple{
        field("text", &StageShow::text, Use::optional,
              "Your words, shown under the logo once the opening ends: plain text, at most "
              "160\ncharacters, one or two short sentences."),
        field("question", &StageShow::question, Use::optional,
              "A question for the person at the machine, at most 120 characters. Needs "
              "`options`."),
        field("options", &StageShow::options, Use::optional,
              "The answers the person can pick, 2 to 4, shown as buttons in this order. Needs "
              "`question`."),
    };
};

template <>
struct Record<StageShowOut> {
    static constexpr std::string_view name = "StageShowOut";
    static constexpr std::string_view description = "";
    // `outcome` is the one member sure to be there. A caller should test it before reading
    // `answer`, which has a value only after a pick.
    static inline auto const fields = std::tuple{
        field("outcome", &StageShowOut::outcome, Use::required, "How the stage ended."),
        field("answer", &StageShowOut::answer, Use::optional,
              "The `id` of the option the person picked; null unless `outcome` is `answered`."),
        field("machine", &StageShowOut::machine, Use::optional,
              "The machine, as `sys_info` reports it; null when this caller may not read it."),
    };
};

}  // namespace norvo_tools::detail

// These need the tables above to be complete, and they match the declarations at the end of
// stage.hpp one for one.
NORVO_TOOLS_DEFINE_CHOICE(norvo_tools::stage::StageOutcome)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::stage::StageOption)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::stage::StageShow)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::stage::StageShowOut)
