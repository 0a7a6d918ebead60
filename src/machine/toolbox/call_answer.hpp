#pragma once

#include <string>

namespace norvo_machine::tools {

/// A call's answer as the toolbox hands it back and the link sends it: the complete JSON bytes
/// of the call's outcome and its name ("ok" or the error code), which is also the journal's.
/// `dropped` when the call was given up first: the journal then says "cancelled" and the bytes
/// are empty.
struct CallAnswer {
    std::string bytes{};
    std::string outcome{};
    bool dropped = false;
};

}  // namespace norvo_machine::tools
