#include "observe/sink.hpp"

#include "platform/sys.hpp"

namespace norvo_observe {

void FdSink::write(std::string_view line) {
    // A failed write loses the line; there is nowhere left to report it.
    (void)norvo_platform::sys::write_all(fd_, line);
}

}  // namespace norvo_observe
