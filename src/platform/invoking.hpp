#pragma once

#include <string>
#include <utility>

namespace norvo_platform {

/// Who started the program, as far as it matters when it runs as root.
struct Invoking {
    enum class Kind {
        not_root,    // the effective user is not root
        plain_root,  // root, with no invoking user recorded in the environment
        user,        // root, started by `name` through sudo, doas or pkexec
    };

    Kind kind = Kind::not_root;
    std::string name{};  // set for Kind::user

    static Invoking not_root() { return {}; }

    static Invoking plain_root() { return Invoking{.kind = Kind::plain_root}; }

    static Invoking user(std::string name) {
        return Invoking{.kind = Kind::user, .name = std::move(name)};
    }

    bool operator==(Invoking const&) const = default;
};

}  // namespace norvo_platform
