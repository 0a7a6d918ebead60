#include "machine/link/session.hpp"

namespace norvo_machine::link {

boost::asio::awaitable<SessionOutcome> session(SessionInputs in) {
    (void)in;
    co_return false;
}

}  // namespace norvo_machine::link
