#include "wire/detail/gate_checks.hpp"

namespace norvo_wire::gate::detail {

std::size_t header_bytes(std::span<Header const> headers) {
    std::size_t bytes = 0;
    for (auto const& h : headers) {
        bytes += h.name.size() + h.value.size();
    }
    return bytes;
}

std::optional<GateProblem> check_each_header(std::span<Header const> headers) {
    for (auto const& h : headers) {
        if (!is_token(h.name) || !is_field_text(h.value)) {
            return GateProblem::BadToken;
        }
        if (is_hop_by_hop(h.name)) {
            return GateProblem::HopByHop;
        }
    }
    return std::nullopt;
}

}  // namespace norvo_wire::gate::detail
