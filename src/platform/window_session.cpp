#include "platform/window_session.hpp"

#include "platform/logind_session.hpp"
#include "platform/session_source.hpp"

namespace norvo_platform {

WindowSession current_window_session(SessionSource& source, uid_t euid) {
    // Root has no window session of its own, and another user's is not ours to read.
    if (euid == 0) {
        return WindowSession::undetermined;
    }
    SessionLookup const lookup = source.lookup(euid);
    switch (lookup.outcome) {
        case SessionLookup::Outcome::found:
            return classify_logind_session(lookup.properties, euid);
        case SessionLookup::Outcome::none:
            return WindowSession::absent;
        case SessionLookup::Outcome::unreadable:
            return WindowSession::undetermined;
    }
    return WindowSession::undetermined;
}

}  // namespace norvo_platform
