#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/codec.hpp"

namespace norvo_wire::gate {

/// At most this many header pairs in one head.
inline constexpr std::size_t max_headers = 128;
/// At most this many bytes of head text, as the checks count them.
inline constexpr std::size_t max_head_bytes = 32768;

/// One HTTP header field; written as a JSON array of two strings, name first.
struct Header {
    std::string name{};
    std::string value{};

    bool operator==(Header const&) const = default;
};

/// Whether `name` is one of the nine connection-level header names (connection, keep-alive,
/// proxy-authenticate, proxy-authorization, proxy-connection, te, trailer, transfer-encoding,
/// upgrade), in any ASCII case.
bool is_hop_by_hop(std::string_view name);

/// Whether `text` is a non-empty HTTP token: letters, digits and !#$%&'*+-.^_`|~.
bool is_token(std::string_view text);

/// Whether every byte of `text` may stand in a header value: a tab, 0x20 to 0x7E, or 0x80 and
/// above.
bool is_field_text(std::string_view text);

void describe(std::string& out, Header const& v);

}  // namespace norvo_wire::gate

/// An array of exactly two strings, name then value.
template <>
struct norvo_json::Codec<norvo_wire::gate::Header> {
    static Result<norvo_wire::gate::Header> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::gate::Header const& v);
};
