#pragma once

#include <string>
#include <vector>

#include "wire/exposure.hpp"
#include "wire/tool_info.hpp"

namespace norvo_machine::link {

/// What opening a link needs of the toolbox, so that the link does not depend on it: the tools
/// to announce under the current ceiling, the risk classes an unpaired caller is limited to,
/// the announced exposures, and the names the server would not give this machine.
class LinkToolbox {
public:
    virtual ~LinkToolbox() = default;

    virtual std::vector<norvo_wire::ToolInfo> announce() const = 0;
    virtual std::vector<std::string> unpaired_risks() const = 0;
    virtual std::vector<norvo_wire::Exposure> exposures() const = 0;
    virtual void record_exposures_taken(std::vector<std::string> names) = 0;
};

}  // namespace norvo_machine::link
