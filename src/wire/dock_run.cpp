/*
 * Turns a DockRun into log text and to and from JSON; a failed read returns at the first bad key,
 * so no half-filled record gets out.
 */
#include "wire/dock_run.hpp"

#include "wire/debug.hpp"

namespace norvo_wire {

void describe(std::string& out, DockRun const& v) {
    // The temporary Fields writes the closing brace when it is destroyed at the end of this
    // statement: a run started at 5 and still going gives `DockRun { started: 5, ended: None,
    // exit: None }`.
    debug::Fields(out, "DockRun")
        .field("started", v.started)
        .field("ended", v.ended)
        .field("exit", v.exit);
}

}  // namespace norvo_wire

namespace norvo_json {

namespace {

constexpr std::string_view fields[] = {"started", "ended", "exit"};

}  // namespace

Result<norvo_wire::DockRun> Codec<norvo_wire::DockRun>::read(boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct DockRun", fields));
    norvo_wire::DockRun d;
    d.started = NORVO_TRY(o.required<std::uint64_t>("started"));
    d.ended = NORVO_TRY(o.optional<std::uint64_t>("ended"));
    d.exit = NORVO_TRY(o.optional<std::string>("exit"));
    return d;
}

void Codec<norvo_wire::DockRun>::write(Writer& w, norvo_wire::DockRun const& v) {
    w.begin_object();
    w.field("started", v.started);
    w.field("ended", v.ended);
    w.field("exit", v.exit);
    w.end_object();
}

}  // namespace norvo_json
