/*
 * Moves the star prompt's memory and the sign-in program's answer between JSON and typed records.
 * Star text goes through the parser and then the record reader, and a refusal by either comes back
 * as an error. The sign-in answer has no error path: a number it cannot take becomes none. The
 * writer spells its keys by hand, apart from the list the reader uses, so the two must change
 * together.
 */
#include "local-api/answer/app.hpp"

#include "json/parse.hpp"

namespace norvo_local_api::answer::app {

norvo_json::Result<std::optional<StarMemory>> star_from_text(std::string_view text) {
    auto v = norvo_json::parse(text);
    if (!v) {
        return std::unexpected(std::move(v).error());
    }
    auto r = read<std::optional<StarMemory>>(*v);
    if (!r) {
        auto e = std::move(r).error();
        // Needs the text and must run before `e` is moved out; an error from the parse returns
        // earlier without this step.
        norvo_json::locate(text, e);
        return std::unexpected(std::move(e));
    }
    return r;
}

SigninSent signin_sent_from(boost::json::value const& printed) {
    auto number = [&](std::string_view key) -> std::optional<std::uint32_t> {
        auto const* o = printed.if_object();
        // A `printed` that is not an object leaves `o` null, so both numbers come out as none.
        auto const* v = o == nullptr ? nullptr : o->if_contains(key);
        if (v == nullptr) {
            return std::nullopt;
        }
        auto r = detail::Shape<std::uint32_t>::read(*v, detail::no_bounds);
        // The reader's error is dropped: 30 gives 30, while -1 gives none for this key and leaves
        // the other untouched.
        return r ? std::optional<std::uint32_t>(*r) : std::nullopt;
    };
    return SigninSent{number("resend_in"), number("expires_in")};
}

void write_star_file(norvo_json::Writer& w, std::optional<StarMemory> const& star) {
    if (!star) {
        w.null();
        return;
    }
    auto day = [&](std::string_view key, std::optional<std::uint32_t> const& d) {
        w.key(key);
        if (d) {
            w.number(static_cast<std::uint64_t>(*d));
        } else {
            // A day that is none still gets its key, with null, so a written memory has all six
            // keys.
            w.null();
        }
    };
    w.begin_object();
    day("first", star->first);
    w.key("days");
    w.number(static_cast<std::uint64_t>(star->days));
    day("last_day", star->last_day);
    w.key("asks");
    w.number(static_cast<std::uint64_t>(star->asks));
    day("snoozed_until", star->snoozed_until);
    w.key("done");
    w.boolean(star->done);
    w.end_object();
}

}  // namespace norvo_local_api::answer::app
