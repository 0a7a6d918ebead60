#pragma once

#include <cstdint>
#include <set>

/// The ports this process itself listens on (the egress proxies). Such a port is never exposed
/// through the gate: the announced list leaves it out and gate admission refuses it.
namespace norvo_machine::exposures {

using PortSet = std::set<std::uint16_t>;

/// A copy of the process-wide set, taken under its lock.
PortSet own_ports();

/// Keeps one port in the set while it lives. The set is a set, not a count: when two guards
/// hold one port, dropping either removes it.
class OwnPort {
public:
    static OwnPort hold(std::uint16_t port);

    OwnPort(OwnPort&& o) noexcept : port_(o.port_), held_(o.held_) { o.held_ = false; }

    OwnPort& operator=(OwnPort&& o) noexcept;

    OwnPort(OwnPort const&) = delete;
    OwnPort& operator=(OwnPort const&) = delete;

    ~OwnPort() { release(); }

    std::uint16_t port() const { return port_; }

private:
    explicit OwnPort(std::uint16_t port) : port_(port), held_(true) {}

    void release();

    std::uint16_t port_ = 0;
    bool held_ = false;
};

}  // namespace norvo_machine::exposures
