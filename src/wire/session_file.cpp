/*
 * Gives the session file record its debug text and its JSON form. All three functions go through
 * the members in declared order, and a new member has to be added to each of them as well as to
 * the key list.
 */
#include "wire/session_file.hpp"

#include "wire/debug.hpp"

namespace norvo_wire {

void describe(std::string& out, SessionFile const& v) {
    debug::Fields(out, "SessionFile")
        .field("vendor", v.vendor)
        .field("path", v.path)
        .field("session", v.session)
        .field("cwd", v.cwd)
        .field("modified", v.modified)
        .field("size", v.size)
        .field("kept", v.kept)
        .field("gone", v.gone)
        .field("dock", v.dock);
}

}  // namespace norvo_wire

namespace norvo_json {

namespace {

// The keys handed to `ObjectReader::open`, which has to happen before any of them is asked for.
constexpr std::string_view fields[] = {"vendor", "path", "session", "cwd", "modified",
                                       "size",   "kept", "gone",    "dock"};

}  // namespace

Result<norvo_wire::SessionFile> Codec<norvo_wire::SessionFile>::read(boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct SessionFile", fields));
    norvo_wire::SessionFile f;
    f.vendor = NORVO_TRY(o.required<std::string>("vendor"));
    f.path = NORVO_TRY(o.required<std::string>("path"));
    f.session = NORVO_TRY(o.required<std::string>("session"));
    f.cwd = NORVO_TRY(o.optional<std::string>("cwd"));
    f.modified = NORVO_TRY(o.required<std::uint64_t>("modified"));
    f.size = NORVO_TRY(o.required<std::uint64_t>("size"));
    f.kept = NORVO_TRY(o.required<bool>("kept"));
    // Unlike `kept`, this key may be missing, so a sender that leaves it out is still understood,
    // and the file counts as present.
    f.gone = NORVO_TRY(o.or_default<bool>("gone"));
    f.dock = NORVO_TRY(o.optional<norvo_wire::DockRun>("dock"));
    return f;
}

// `cwd` and `dock` are passed on even when empty; leaving them out is the work of `field`, so no
// check is needed here.
void Codec<norvo_wire::SessionFile>::write(Writer& w, norvo_wire::SessionFile const& v) {
    w.begin_object();
    w.field("vendor", v.vendor);
    w.field("path", v.path);
    w.field("session", v.session);
    w.field("cwd", v.cwd);
    w.field("modified", v.modified);
    w.field("size", v.size);
    w.field("kept", v.kept);
    w.field("gone", v.gone);
    w.field("dock", v.dock);
    w.end_object();
}

}  // namespace norvo_json
