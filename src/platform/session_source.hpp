#pragma once

#include <string>
#include <sys/types.h>

namespace norvo_platform {

/// What a session source found for a user.
struct SessionLookup {
    enum class Outcome {
        found,       // `properties` describe the session
        none,        // the process runs in no login session the system knows
        unreadable,  // the system could not be asked, or its answer could not be had
    };

    Outcome outcome = Outcome::unreadable;
    std::string properties{};  // logind's "Key=Value" lines, for Outcome::found

    static SessionLookup found(std::string properties) {
        return SessionLookup{.outcome = Outcome::found, .properties = std::move(properties)};
    }

    static SessionLookup none() { return SessionLookup{.outcome = Outcome::none}; }

    static SessionLookup unreadable() { return SessionLookup{.outcome = Outcome::unreadable}; }
};

/// Finds the login session that a process of `euid` runs in and describes it with the session
/// properties of logind (User, Type, State, Remote, Active, Seat, LockedHint).
class SessionSource {
public:
    virtual ~SessionSource() = default;
    virtual SessionLookup lookup(uid_t euid) = 0;
};

}  // namespace norvo_platform
