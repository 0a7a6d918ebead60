#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "json/writer.hpp"
#include "local-api/detail/record.hpp"

/// Records the app fills about itself: the star prompt's memory.
namespace norvo_local_api::answer::app {

/// The memory of the star prompt. Days count local calendar days since 1970-01-01.
struct StarMemory {
    std::optional<std::uint32_t> first;
    std::uint32_t days = 0;
    std::optional<std::uint32_t> last_day;
    std::uint32_t asks = 0;
    std::optional<std::uint32_t> snoozed_until;
    bool done = false;

    bool operator==(StarMemory const&) const = default;
};

/// The `star` member of `app-state.json` from the file's text: null gives none. The text is read
/// strictly: a key given twice is refused ("duplicate field `days`").
norvo_json::Result<std::optional<StarMemory>> star_from_text(std::string_view text);

/// The `star` member as `app-state.json` holds it: null, or the six keys in declared order,
/// pretty-printed when the writer is.
void write_star_file(norvo_json::Writer& w, std::optional<StarMemory> const& star);

}  // namespace norvo_local_api::answer::app

template <>
struct norvo_local_api::detail::Record<norvo_local_api::answer::app::StarMemory> {
    using T = norvo_local_api::answer::app::StarMemory;
    static constexpr std::string_view name = "StarMemory";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{
        field("first", &T::first, Presence::optional),
        field("days", &T::days, Presence::required),
        field("last_day", &T::last_day, Presence::optional),
        field("asks", &T::asks, Presence::required),
        field("snoozed_until", &T::snoozed_until, Presence::optional),
        field("done", &T::done, Presence::required),
    };
};
