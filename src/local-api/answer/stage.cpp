/*
 * Reads the options of a stage prompt and writes a StageView as one flat JSON object. The writer
 * emits keys in sequence, so the key order is fixed by the order of the calls.
 */
#include "local-api/answer/stage.hpp"

namespace norvo_local_api::answer::stage {

norvo_json::Result<std::vector<StageChoice>> read_options(boost::json::value const* v) {
    if (v == nullptr || v->is_null()) {
        return std::vector<StageChoice>{};
    }
    return read<std::vector<StageChoice>>(*v);
}

}  // namespace norvo_local_api::answer::stage

namespace norvo_local_api::detail {

namespace {

// The key is written before the value is looked at, so an empty optional keeps its key.
template <class T>
void member(Writer& w, std::string_view key, T const& v) {
    w.key(key);
    Shape<T>::write(w, v);
}

}  // namespace

void Shape<answer::stage::StageView>::write(Writer& w, answer::stage::StageView const& v) {
    namespace s = answer::stage;
    w.begin_object();
    if (auto const* open = std::get_if<s::OpenView>(&v)) {
        member(w, "ask", open->ask);
        member(w, "caller", open->caller);
        // kind sits between caller and machine to keep the byte order; a new member must go in its
        // sorted place.
        w.field("kind", "open");
        member(w, "machine", open->machine);
    } else if (auto const* act = std::get_if<s::ActView>(&v)) {
        member(w, "act", act->act);
        w.field("kind", "act");
    } else if (auto const* hud = std::get_if<s::HudView>(&v)) {
        member(w, "act", hud->act);
        member(w, "caller", hud->caller);
        member(w, "caption", hud->caption);
        w.field("kind", "hud");
        member(w, "started_at", hud->started_at);
    } else if (auto const* finale = std::get_if<s::FinaleView>(&v)) {
        w.field("kind", "finale");
        member(w, "summary", finale->summary);
    } else {
        // Reached by CloseView, and by a new alternative without its own branch.
        w.field("kind", "close");
    }
    w.end_object();
}

}  // namespace norvo_local_api::detail
