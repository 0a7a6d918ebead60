#include "local-tool/registry.hpp"

#include "local-tool/pin.hpp"

namespace norvo_local_tool::registry {

std::string_view word(State const& state) {
    if (std::holds_alternative<Ready>(state)) {
        return "ready";
    }
    if (std::holds_alternative<lock::Changed>(state)) {
        return "changed";
    }
    return "broken";
}

Registry Registry::load(tool::LoadContext const& ctx, lock::Lock lock, LockKeyPtr key) {
    Registry r;
    auto loaded = tool::load_dir(ctx);
    r.refused_ = std::move(loaded.refused);
    for (auto& t : loaded.tools) {
        State state = Ready{};
        auto pins = pin::hash(t);
        if (!pins) {
            state = Broken{pins.error().message()};
        } else if (auto changed = lock.check(t, *pins, *key)) {
            state = *changed;
        }
        auto name = t.name;
        r.slots_.emplace(std::move(name), Slot{std::move(state), std::move(t)});
    }
    r.lock_ = std::move(lock);
    r.key_ = std::move(key);
    return r;
}

std::vector<LocalTool> Registry::tools() const {
    std::vector<LocalTool> out;
    for (auto const& [name, slot] : slots_) {
        out.push_back(slot.tool);
    }
    return out;
}

}  // namespace norvo_local_tool::registry
