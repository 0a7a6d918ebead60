#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace norvo_machine::bridge {

/// A run's private egress proxy on 127.0.0.1, admitting tunnels only to its hosts. Destroying
/// it stops the proxy and frees its port.
class EgressProxy {
public:
    virtual ~EgressProxy() = default;
    virtual std::uint16_t port() const = 0;
};

using EgressPtr = std::unique_ptr<EgressProxy>;

/// Starts one proxy for `hosts`; the error is the bind's text.
using StartEgress =
    std::function<std::expected<EgressPtr, std::string>(std::vector<std::string> const& hosts)>;

}  // namespace norvo_machine::bridge
