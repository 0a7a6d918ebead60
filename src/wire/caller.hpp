#pragma once

#include <cstdint>
#include <string>

#include "json/codec.hpp"

namespace norvo_wire {

/// Who issued a call, as the server names them.
struct Caller {
    /// The server's number for the token the caller came through; 0 when there is none.
    std::int64_t token = 0;
    std::string author{};
    /// The server's labels for the way in and the caller's client; never interpreted.
    std::string door{};
    std::string client{};

    bool operator==(Caller const&) const = default;
};

void describe(std::string& out, Caller const& v);

}  // namespace norvo_wire

/// Keys in order: token, author, door, client; door and client are left out when empty and
/// read as empty when missing, while null refuses them. Unknown keys are skipped.
template <>
struct norvo_json::Codec<norvo_wire::Caller> {
    static Result<norvo_wire::Caller> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::Caller const& v);
};
