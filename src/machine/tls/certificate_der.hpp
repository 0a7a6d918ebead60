#pragma once

#include <cstdint>
#include <vector>

namespace norvo_machine::tls {

/// One X.509 certificate as its DER bytes.
using CertificateDer = std::vector<std::uint8_t>;

}  // namespace norvo_machine::tls
