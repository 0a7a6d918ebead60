#pragma once

#include <expected>
#include <ostream>
#include <string>

#include "lifecycle/systemctl.hpp"
#include "machine/identity/identity.hpp"
#include "platform/facts.hpp"
#include "product/product.hpp"

namespace norvo_machine::enrol {

/// Takes this computer off its account: asks the entrance of `product` to release the
/// machine, then removes `server` from machine.json and restarts the service through `runner`.
/// Prints one compact JSON line on `out` ({"left":…,"state":"signed_out"}, the refusal, or
/// {"error":"unavailable",…}) and gives 0 or 1; a refused or unreachable entrance changes
/// nothing. A service that does not restart is reported on `err` only.
std::expected<int, std::string> signout_command(norvo_platform::Facts const& facts,
                                                identity::Identity const& identity,
                                                norvo_product::Product const& product,
                                                norvo_lifecycle::setup::CommandRunner const& runner,
                                                std::ostream& out, std::ostream& err);

}  // namespace norvo_machine::enrol
