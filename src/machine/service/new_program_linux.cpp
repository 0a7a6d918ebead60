#include "machine/service/new_program.hpp"

namespace norvo_machine::service {

// The service runs under systemd here, which starts the new program after the exit by itself.
void exit_for_new_program(norvo_platform::Facts const&) {}

}  // namespace norvo_machine::service
