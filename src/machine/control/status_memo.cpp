#include "machine/control/status_memo.hpp"

namespace norvo_machine::control {

bool StatusKey::operator==(StatusKey const& o) const {
    // The cheap members first, the permission reading last.
    return link_generation == o.link_generation && update_generation == o.update_generation &&
           config == o.config && paused == o.paused && overrides == o.overrides &&
           profile == o.profile && machine == o.machine && session == o.session &&
           machine_kind == o.machine_kind && permissions == o.permissions;
}

OpText StatusMemo::find(StatusKey const& key) const {
    auto kept = kept_.lock();
    if (!*kept || !((*kept)->key == key)) {
        return nullptr;
    }
    return (*kept)->text;
}

void StatusMemo::keep(StatusKey key, OpText text) {
    std::optional<Kept> old(Kept{std::move(key), std::move(text)});
    // The entry it replaces is destroyed after the lock is let go.
    std::swap(*kept_.lock(), old);
}

}  // namespace norvo_machine::control
