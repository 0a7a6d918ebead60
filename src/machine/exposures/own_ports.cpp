/*
 * Keeps one process-wide port set behind a lock, filled and emptied by guards.
 */
#include "machine/exposures/own_ports.hpp"

#include <utility>

#include "base/guarded.hpp"

namespace norvo_machine::exposures {

namespace {

norvo_base::Guarded<PortSet>& own() {
    // Built on first use, so a guard made during static initialisation still finds it.
    static norvo_base::Guarded<PortSet> set;
    return set;
}

}  // namespace

PortSet own_ports() { return *own().lock(); }

OwnPort OwnPort::hold(std::uint16_t port) {
    own().lock()->insert(port);
    return OwnPort(port);
}

OwnPort& OwnPort::operator=(OwnPort&& o) noexcept {
    if (this != &o) {
        release();
        port_ = o.port_;
        // Clearing the source's flag keeps its destructor from erasing the port this guard now
        // holds.
        held_ = std::exchange(o.held_, false);
    }
    return *this;
}

void OwnPort::release() {
    if (held_) {
        own().lock()->erase(port_);
        held_ = false;
    }
}

}  // namespace norvo_machine::exposures
