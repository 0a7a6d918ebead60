/*
 * Builds the JSON text of the events pushed to the app's pages. Fixed shapes are written member by
 * member, so the order of the writer calls is the order in the text, while a relayed value goes
 * through write_sorted, which orders its keys.
 */
#include "local-api/events.hpp"

#include <array>

#include "json/writer.hpp"
#include "local-api/detail/record.hpp"

namespace norvo_local_api {

namespace {

// Indexed by the enumerator's numeric value, so the order must follow WindowEvent: line_back is 2
// and picks "line.back".
constexpr std::array<std::string_view, 3> window_words{"window.shown", "line.lost", "line.back"};

}  // namespace

std::string_view word(WindowEvent e) { return window_words[static_cast<std::size_t>(e)]; }

boost::json::object to_value(WindowEvent e) {
    boost::json::object o;
    o["event"] = word(e);
    return o;
}

std::string to_json(WindowEvent e) {
    std::string out;
    norvo_json::Writer w(out);
    w.begin_object();
    w.field("event", word(e));
    w.end_object();
    return out;
}

std::string to_json(DockEvent const& e) {
    std::string out;
    norvo_json::Writer w(out);
    w.begin_object();
    if (auto const* d = std::get_if<DockData>(&e)) {
        w.field("event", "dock.data");
        w.key("id");
        w.number(static_cast<std::uint64_t>(d->id));
        w.field("data", std::string_view(d->data));
    } else {
        auto const& x = std::get<DockExit>(e);
        w.field("event", "dock.exit");
        w.key("id");
        w.number(static_cast<std::uint64_t>(x.id));
        w.key("code");
        // An exit code of 0 is still a present value and is written as 0; only an empty code
        // becomes null.
        if (x.code) {
            w.number(static_cast<std::int64_t>(*x.code));
        } else {
            w.null();
        }
    }
    w.end_object();
    return out;
}

std::string stage_changed_json() { return R"({"event":"stage.changed"})"; }

std::string relay_event_json(boost::json::value const& event) {
    std::string out;
    norvo_json::Writer w(out);
    detail::write_sorted(w, event);
    return out;
}

}  // namespace norvo_local_api
