/*
 * Turns a source's lookup into a WindowSession and keeps the last reading for as long as a
 * SessionWatch reports no change. read() does the possibly slow lookup and fills the cache;
 * at_once() only consults it, and both share kept_ under the mutex.
 */
#include "platform/window_session.hpp"

#include "platform/logind_session.hpp"
#include "platform/session_source.hpp"
#include "platform/session_watch.hpp"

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

WindowSession WindowSessionCache::read(SessionSource& source, SessionWatch* watch, uid_t euid) {
    // The mark has to be taken before the lookup: a change during the reading then makes settle()
    // yield no stamp, and the value is returned but not kept.
    auto const mark = watch ? watch->begin() : std::nullopt;
    auto const value = current_window_session(source, euid);
    if (!mark) {
        return value;
    }
    if (auto const stamp = watch->settle(*mark)) {
        std::lock_guard const lock(mutex_);
        kept_ = Kept{value, euid, *stamp};
    }
    return value;
}

std::optional<WindowSession> WindowSessionCache::at_once(SessionWatch* watch, uid_t euid) {
    if (watch == nullptr) {
        return std::nullopt;
    }
    std::lock_guard const lock(mutex_);
    if (!kept_ || kept_->euid != euid) {
        return std::nullopt;
    }
    // Checked under the lock, so the entry dropped here is the one whose stamp was tested.
    if (!watch->unchanged(kept_->stamp)) {
        kept_.reset();
        return std::nullopt;
    }
    return kept_->value;
}

}  // namespace norvo_platform
