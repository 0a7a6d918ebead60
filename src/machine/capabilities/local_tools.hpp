#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "machine/capabilities/capabilities.hpp"
#include "machine/toolbox/services.hpp"

namespace norvo_machine::capabilities {

/// The owner's local tools as the Toolbox announces, admits, runs, lists, approves and revokes
/// them; pins are hashed on `pool`.
std::shared_ptr<tools::LocalTools> local_tools(std::shared_ptr<Capabilities> capabilities,
                                               boost::asio::any_io_executor pool);

}  // namespace norvo_machine::capabilities
